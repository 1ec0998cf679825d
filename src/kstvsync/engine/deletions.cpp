// Planned deletions. Nothing is destroyed: this computer's copy goes to the
// trash (or the link folder's keep folder), the cloud's to the cloud trash
// and only while it still holds the version this computer knew, a NAS copy
// into the share's dated keep folder.
#include "kstvsync/engine/link_sync.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/nas.h"

namespace kstvsync {

void LinkSync::_delete_here(const std::string& k, const ScanEntry* l, const ScanEntry*,
                            const BaseEntry*) {
    if (!local.unchanged_since_scan(l->path, l)) return;
    local.remove_file(stored_path(*l));
    state.drop_base(id, k);
    ++r.deleted_here;
    state.log(id, "deleted_here", l->path, "moved to the Recycle Bin / Trash");
}

void LinkSync::_delete_there(const std::string& k, const ScanEntry*, const ScanEntry* o,
                             const BaseEntry* b) {
    if (cloud) {
        try {
            cloud_side_->trash_file(o->rid.value(), b->sha);
        } catch (const AuthError&) {
            throw;
        } catch (const ApiError& e) {
            if (e.kind != "conflict") throw;
            // The cloud copy changed since the base: bring it here instead.
            _pull(k, nullptr, o, b);
            return;
        }
        state.drop_base(id, k);
        ++r.deleted_there;
        state.log(id, "deleted_there", o->path, "moved to Trash in Kestrova Files");
        return;
    }
    if (!nas_->unchanged_since_scan(o->path, o)) return;
    nas_->remove_file(stored_path(*o));
    state.drop_base(id, k);
    ++r.deleted_there;
    state.log(id, "deleted_there", o->path, "moved to .kstvsync-deleted on the NAS");
}

}  // namespace kstvsync
