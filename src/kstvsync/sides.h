// The sync sides: the name rules, the records every scan gives, and the
// places a link's end can live.
#pragma once

#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/entries.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/sides/nas.h"
