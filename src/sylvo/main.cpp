// sylvo: the desktop program. Everything but the call lives in the window
// library, where the tests reach it.
#include "kstvsync/ui/app.h"

int main(int argc, char** argv) { return kstvsync::ui::run(argc, argv); }
