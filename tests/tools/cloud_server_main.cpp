// The test cloud server as a program, to try the app against by hand:
//   kstv_cloud_server PORT DATA_FOLDER
// The account lives in DATA_FOLDER and survives restarts. Stop with Ctrl-C.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "cloud_server.h"
#include "cloud_server_ops.h"

int main(int argc, char** argv) {
    using kstvsync::testing::Account;
    using kstvsync::testing::CloudServer;
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PORT DATA_FOLDER\n";
        return 2;
    }
    int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        std::cerr << "PORT must be a number from 1 to 65535\n";
        return 2;
    }
    // Block the stop signals before any thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    CloudServer::Options options;
    options.port = port;
    options.data_dir = argv[2];
    bool fresh = !std::filesystem::exists(options.data_dir / "account.json");
    CloudServer server(options);
    auto account = server.with_account([&](Account& a) {
        if (fresh) a.password = kstvsync::testing::random_hex(8);  // no built-in password
        return a;
    });
    std::cout << "Cloud server at " << server.base_url() << "\n"
              << "Sign in as " << account.login << " with password " << account.password << "\n"
              << "Data in " << options.data_dir.string() << std::endl;

    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
