// The cloud files API client: errors, the client and its records, the HTTPS
// layer under it, and the file checksum.
#pragma once

#include "kstvsync/api/files_api.h"  // IWYU pragma: export
#include "kstvsync/api/http.h"       // IWYU pragma: export
#include "kstvsync/api/sha256.h"     // IWYU pragma: export
#include "kstvsync/errors.h"         // IWYU pragma: export
