/*
 * Runs a grpc++ server on a free loopback port whose streaming call is scripted by the client: the
 * op field of each message makes it echo, reply at an exact size, end with a status, hang or
 * report request metadata. Handler threads and the test share the counters and metadata under one
 * mutex, and a condition variable announces cancelled calls. Destroying the server shuts it down
 * without grace.
 */
#pragma once
// A grpc++ server in the test process, serving the Chat service of echo.proto on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/mutex.h"

#include "echo.grpc.pb.h"

namespace tarn::testing {

class ChatService final : public tarntest::Chat::Service {
public:
  ::grpc::Status Talk(::grpc::ServerContext* ctx,
                      ::grpc::ServerReaderWriter<tarntest::Msg, tarntest::Msg>* rw) override {
    {
      // The metadata is replaced for each call, so with overlapping calls "meta" answers from the
      // one that started last.
      MutexLock lk(mu_);
      ++calls_;
      metadata_.clear();
      for (const auto& [k, v] : ctx->client_metadata())
        metadata_[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    tarntest::Msg in;
    // Read returns false once the client half-closes or the call breaks; the check after the loop
    // tells the two apart.
    while (rw->Read(&in)) {
      tarntest::Msg out;
      if (in.op() == "echo") {
        out.set_data(in.data());
        rw->Write(out);
      } else if (in.op() == "send") {
        out.set_data(std::string(payloadFor(in.size()), 'x'));
        rw->Write(out);
      } else if (in.op() == "status") {
        return ::grpc::Status(static_cast<::grpc::StatusCode>(in.code()), in.text());
      } else if (in.op() == "hang") {
        // While hanging, nothing is read, so the client's data piles up against flow control. The
        // 10 s bound ends the handler even if no cancellation comes.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
      } else if (in.op() == "meta") {
        MutexLock lk(mu_);
        auto it = metadata_.find(in.text());
        out.set_data(it == metadata_.end() ? "<absent>" : it->second);
        rw->Write(out);
      }
    }
    if (ctx->IsCancelled()) {
      MutexLock lk(mu_);
      ++cancelled_;
      cv_.notifyAll();
    }
    return ::grpc::Status::OK;
  }

  /// Waits (bounded) until `n` calls have seen their cancellation.
  bool waitCancelled(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    MutexLock lk(mu_);
    // The count is never reset, so callers pass the running total for this server.
    return cv_.waitFor(lk, limit, [&]() TARN_REQUIRES(mu_) { return cancelled_ >= n; });
  }
  std::map<std::string, std::string> metadata() {
    MutexLock lk(mu_);
    return metadata_;
  }

  /// Length of the data field that makes a Msg serialise to exactly `size` bytes.
  static std::size_t payloadFor(std::int64_t size) {
    // Searches downwards because the length prefix grows with the data. With a one-byte tag, size
    // 70000 needs a three-byte length and gives 69996. Sizes at a prefix boundary can be
    // unreachable, such as 130 (127 bytes make 129, 128 make 131); those return 0, as does size 0.
    for (std::int64_t len = size - 2; len >= 0; --len) {
      tarntest::Msg m;
      m.set_data(std::string(static_cast<std::size_t>(len), 'x'));
      if (static_cast<std::int64_t>(m.ByteSizeLong()) == size)
        return static_cast<std::size_t>(len);
      if (static_cast<std::int64_t>(m.ByteSizeLong()) < size)
        break;
    }
    return 0;
  }

private:
  Mutex mu_;
  CondVar cv_;
  int calls_ TARN_GUARDED_BY(mu_) = 0;
  int cancelled_ TARN_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::string> metadata_ TARN_GUARDED_BY(mu_); // of the latest call
};

class ChatServer {
public:
  /// `args`: grpc++ channel arguments by name, such as its ping policy.
  explicit ChatServer(
      std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials(),
      const std::map<std::string, int>& args = {}) {
    ::grpc::ServerBuilder b;
    for (const auto& [name, value] : args)
      b.AddChannelArgument(name, value);
    // Port 0 lets the system choose; BuildAndStart fills in port_.
    b.AddListeningPort("127.0.0.1:0", std::move(creds), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
  }
  ~ChatServer() { shutdown(std::chrono::milliseconds(0)); }
  void shutdown(std::chrono::milliseconds grace) {
    if (server_) {
      // Calls still running when the grace period ends are cancelled. Resetting the pointer makes
      // a second shutdown do nothing.
      server_->Shutdown(std::chrono::system_clock::now() + grace);
      server_->Wait();
      server_.reset();
    }
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  ChatService& service() { return service_; }

private:
  // Declared before server_ and so destroyed after it: the server keeps a plain pointer to the
  // service.
  ChatService service_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

} // namespace tarn::testing
