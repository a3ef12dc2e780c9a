#pragma once
// A TLS terminator for tests: accepts TLS on 127.0.0.1 (port picked by the OS) with the given
// certificate and pipes the plain bytes to a backend port on 127.0.0.1, so a plain test
// server can stand behind an https URL.

#include <cstdint>
#include <memory>
#include <string>

namespace tarn::testing {

class TlsFront {
public:
  TlsFront(const std::string& certPem, const std::string& keyPem, std::uint16_t backendPort);
  ~TlsFront(); // stops, closes every connection, joins its threads
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  /// "https://127.0.0.1:<port>"
  std::string url() const;
  /// Handshakes that failed (the client refused the certificate, or spoke no TLS).
  int failedHandshakes() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace tarn::testing
