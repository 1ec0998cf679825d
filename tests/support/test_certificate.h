// A self-signed TLS certificate made at run time, so HTTPS tests check
// certificates for real without any key kept in the source tree.
#pragma once

#include <string>

namespace kstvsync::testing {

struct TestCertificate {
    std::string cert_pem;  // also the trust anchor a client needs
    std::string key_pem;
};

// A P-256 key and a certificate for 127.0.0.1 and localhost, valid for a day.
TestCertificate make_test_certificate();

}  // namespace kstvsync::testing
