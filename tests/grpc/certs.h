#pragma once
// Throwaway X.509 material for TLS tests, made in memory with OpenSSL.

#include <string>
#include <vector>

namespace tarn::testing {

struct TestPki {
  std::string caPem;   // self-signed root
  std::string certPem; // server certificate signed by the root
  std::string keyPem;  // its private key
};

/// A fresh root and a server certificate for the given subject alternative names, each
/// "IP:1.2.3.4" or "DNS:name". Roots of different names stand for different authorities.
TestPki makeTestPki(const std::vector<std::string>& altNames,
                    const std::string& rootName = "tarn test root");

} // namespace tarn::testing
