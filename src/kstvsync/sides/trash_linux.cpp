#include "kstvsync/sides/trash.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace kstvsync {

namespace {

class FreedesktopTrash final : public Trash {
public:
    bool move_to_trash(const std::filesystem::path& file) override {
        // Qt 6.4 reports success when the user's data folder is missing and
        // puts the file into "files" under the working folder instead; with
        // the folder in place it finds the real trash.
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (data.isEmpty() || !QDir().mkpath(data)) return false;
        return QFile::moveToTrash(QFile::decodeName(QByteArray::fromStdString(file.native())));
    }
};

}  // namespace

Trash& system_trash() {
    static FreedesktopTrash trash;
    return trash;
}

}  // namespace kstvsync
