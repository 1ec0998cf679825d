// The sync engine: one run over one link end (LinkSync), its plan and guard,
// its Report, MassDelete and the names of conflict copies.
#pragma once

#include "kstvsync/engine/link_sync.h"
#include "kstvsync/engine/plan.h"
