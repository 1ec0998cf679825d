// Prints the single-instance channel name of a data folder path, so a test
// can compare what two processes compute.
#include <cstdio>

#include "kstvsync/ui/app.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::puts(kstvsync::ui::channel_name(QString::fromUtf8(argv[1])).toUtf8().constData());
    return 0;
}
