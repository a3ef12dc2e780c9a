// The calls on a connection: their submission and the work their streams post, the messages
// and trailers they receive, their keep-alive ticks and their end. All on the executor.

#include <algorithm>
#include <cstring>
#include <utility>

#include <cassert>

#include "grpc/detail.h"

namespace tarn::grpc::detail {

namespace {

// The pair only points at the caller's text, and with no flags set nghttp2 copies it, so the views
// need last only until nghttp2_submit_request returns.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

} // namespace

// The three fields change together: a count left in queued would make readBody offer bytes that
// sendData cannot find in outq.
void StreamState::dropQueued() {
  MutexLock lk(mu);
  outq.clear();
  outOff = 0;
  queued = 0;
}

// The first status wins; a later call keeps it and only wakes the waiters again.
void StreamState::finish(std::string text) {
  MutexLock lk(mu);
  if (!final)
    final = std::move(text);
  cv.notifyAll();
  sentCv.notifyAll();
}

// ---- Work posted by the calls ----

void Connection::submit(const std::shared_ptr<StreamState>& st, const std::string& path,
                        const std::string& contentType) {
  // Once teardown has run session_ is null, so a late call must get its status here and go no
  // further.
  if (dead_) {
    st->finish(endText());
    return;
  }
  nghttp2_nv nva[] = {
      header(":method", "POST"),
      header(":scheme", scheme_),
      header(":path", path),
      header(":authority", authority_),
      header("content-type", contentType),
      header("te", "trailers"),
  };
  nghttp2_data_provider prd{};
  // nghttp2 keeps this raw pointer, and the same one as stream user data; the entry in streams_
  // keeps the state alive until the stream closes.
  prd.source.ptr = st.get();
  prd.read_callback = &Connection::readBody;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva, std::size(nva), &prd, st.get());
  if (id < 0) {
    st->finish(statusText(Code::Unavailable, std::string("http2: ") + nghttp2_strerror(id)));
    return;
  }
  st->id = id;
  streams_[id] = st;
  MutexLock lk(st->mu);
  st->opened = true;
  st->cv.notifyAll();
}

// After readBody has answered DEFERRED, nghttp2 does not ask this stream for data again until told
// to, so bytes queued without this call would stay put.
void Connection::resume(StreamState& st) {
  if (dead_ || st.ioClosed || st.id < 0)
    return;
  nghttp2_session_resume_data(session_, st.id);
}

void Connection::reset(StreamState& st) {
  if (dead_ || st.ioClosed || st.id < 0 || st.discard)
    return;
  // From here the callbacks skip the stream's headers and onData only hands its bytes back; it
  // also makes a second reset do nothing.
  st.discard = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
}

void Connection::consumeTaken(StreamState& st) {
  std::size_t n;
  {
    MutexLock lk(st.mu);
    // Taken and zeroed under one lock, so no byte is handed back twice and the next delivery sees
    // zero and posts again.
    n = st.toConsume;
    st.toConsume = 0;
  }
  consume(st, n);
}

void Connection::consume(StreamState& st, std::size_t n) {
  if (dead_ || st.ioClosed || st.id < 0)
    return;
  // A failed call may have returned everything already: if fail gave back 105 bytes, a
  // consumeTaken still posted for those 105 gets min(105, 0) and stops.
  n = std::min(n, st.unconsumed);
  if (n == 0)
    return;
  st.unconsumed -= n;
  nghttp2_session_consume(session_, st.id, n);
}

// ---- Receiving ----

void Connection::fail(StreamState& st, Code code, std::string message) {
  st.finish(statusText(code, message));
  consume(st, st.unconsumed);
  reset(st);
}

void Connection::finishFromTrailers(StreamState& st) {
  auto it = st.headers.find("grpc-status");
  if (it == st.headers.end()) {
    st.finish(statusText(Code::Internal, "server closed the stream without sending trailers"));
  } else {
    const std::string& v = it->second;
    // Nine digits at most keep the value within int (999999999), so std::stoi cannot throw through
    // nghttp2's callback.
    bool digits = !v.empty() && v.size() <= 9 &&
                  std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      st.finish(statusText(Code::Internal, "transport: malformed grpc-status: " + v));
    } else if (int code = std::stoi(v); code == 0) {
      // Success is believed only on a message boundary; a status of 0 after three bytes of a
      // prefix, or halfway through a body, means a message was cut off.
      if (st.inBody || st.prefixHave > 0)
        st.finish(statusText(Code::Internal, "unexpected EOF"));
      else
        st.finish(std::string(kEof));
    } else {
      auto m = st.headers.find("grpc-message");
      st.finish(statusText(static_cast<Code>(code),
                           m == st.headers.end() ? "" : percentDecode(m->second)));
    }
  }
  // The server is done; release our half as well (we never half-close ourselves).
  if (!st.ioClosed && !st.discard) {
    st.discard = true;
    // A result of 1 means our half is closed already. Otherwise readBody could go on deferring and
    // the stream would stay open, hence the reset.
    if (nghttp2_session_get_stream_local_close(session_, st.id) == 1)
      return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
  }
}

// Chunks may split a message anywhere, so prefix, prefixHave and body carry over between calls.
// With a length of 3, a chunk of 7 bytes fills the prefix and two body bytes; the next byte
// completes the message, passed on with a wire size of 8.
void Connection::onData(StreamState& st, const std::uint8_t* data, std::size_t len) {
  st.unconsumed += len;
  if (st.discard) {
    // Nobody will take these bytes, and keeping them would shrink the window the other calls
    // share.
    consume(st, len);
    return;
  }
  std::size_t i = 0;
  while (i < len) {
    if (!st.inBody) {
      std::size_t take = std::min<std::size_t>(5 - st.prefixHave, len - i);
      std::memcpy(st.prefix + st.prefixHave, data + i, take);
      st.prefixHave += take;
      i += take;
      if (st.prefixHave < 5)
        break;
      // The length is big-endian: bytes 0, 0, 1, 2 give 258.
      std::uint32_t n = (std::uint32_t{st.prefix[1]} << 24) | (std::uint32_t{st.prefix[2]} << 16) |
                        (std::uint32_t{st.prefix[3]} << 8) | std::uint32_t{st.prefix[4]};
      if (st.prefix[0] == 1) {
        // We never offer compression, so a compressed message cannot be read.
        fail(st, Code::Internal, "grpc: compressed flag set with identity or empty encoding");
        return;
      }
      if (st.prefix[0] != 0) {
        fail(st, Code::Internal,
             "grpc: received unexpected payload format " + std::to_string(st.prefix[0]));
        return;
      }
      // Checked before the reserve below, so an announced length alone cannot claim more memory
      // than the limit.
      if (n > kMaxReceiveMessageSize) {
        fail(st, Code::ResourceExhausted,
             "grpc: received message larger than max (" + std::to_string(n) + " vs. " +
                 std::to_string(kMaxReceiveMessageSize) + ")");
        return;
      }
      st.prefixHave = 0;
      st.inBody = true;
      st.bodyLen = n;
      st.body.clear();
      st.body.reserve(n);
    }
    // An empty message takes nothing here and is complete in this same pass, even when its prefix
    // ends the chunk.
    std::size_t take = std::min(st.bodyLen - st.body.size(), len - i);
    st.body.append(reinterpret_cast<const char*>(data + i), take);
    i += take;
    if (st.body.size() == st.bodyLen) {
      st.inBody = false;
      onMessage(st, std::exchange(st.body, std::string()), st.bodyLen + 5);
    }
  }
}

void Connection::onMessage(StreamState& st, std::string bytes, std::size_t wire) {
  assert(onIoThread());
  MutexLock lk(st.mu);
  if (!st.deliver) {
    st.messages.push_back({std::move(bytes), wire});
    st.cv.notifyAll();
    return;
  }
  if (st.final)
    return; // ended (the handler may have cancelled it): nothing more is delivered
  // Held messages keep their share of the window, which slows a server that outpaces our sends;
  // sendData posts resumeDelivery once the queue has drained to kSendLowWater.
  if (!st.heldBack.empty() || st.queued > kSendHighWater) {
    st.heldBack.push_back({std::move(bytes), wire}); // in order behind those held already
    return;
  }
  // The window goes back once the handler has it, after this read: like recv, in batches.
  const bool first = st.toConsume == 0;
  st.toConsume += wire;
  lk.unlock();
  // Only the message that finds toConsume at zero posts: three of 105 bytes in one read go back as
  // a single 315.
  if (first)
    if (auto it = streams_.find(st.id); it != streams_.end())
      post([this, ref = it->second] { consumeTaken(*ref); });
  st.deliver(std::move(bytes));
}

void Connection::deliverTo(const std::shared_ptr<StreamState>& st,
                           std::function<void(std::string)> fn) {
  std::deque<StreamState::Message> waiting;
  {
    MutexLock lk(st->mu);
    waiting.swap(st->messages);
  }
  if (dead_ || st->ioClosed) {
    // Those that arrived before the end still go first; the end reaches recv and onEnd.
    for (auto& m : waiting)
      fn(std::move(m.bytes));
    return;
  }
  // Set before the loop, or onMessage would put the messages straight back into st->messages.
  st->deliver = std::move(fn);
  for (auto& m : waiting)
    onMessage(*st, std::move(m.bytes), m.wire);
}

// The caller leaves the first five bytes free for the prefix; a shorter string would wrap the
// subtraction. A total of 263 bytes gives n = 258, written as 0, 0, 0, 1, 2.
void writePrefix(std::string& framed) {
  auto n = static_cast<std::uint32_t>(framed.size() - 5);
  framed[0] = '\0'; // not compressed
  framed[1] = static_cast<char>(n >> 24);
  framed[2] = static_cast<char>(n >> 16);
  framed[3] = static_cast<char>(n >> 8);
  framed[4] = static_cast<char>(n);
}

void Connection::whenEnded(const std::shared_ptr<StreamState>& st,
                           std::function<void(std::string)> fn) {
  assert(onIoThread());
  st->onEnd = std::move(fn);
  if (dead_ || st->ioClosed)
    ended(st);
}

void Connection::ended(const std::shared_ptr<StreamState>& st) {
  // Drops the entry onStreamClose left, so that teardown does not come back to this call.
  std::erase(endsDue_, st);
  if (!st->onEnd)
    return;
  std::string text;
  {
    MutexLock lk(st->mu);
    // endText takes cmdMu_ while st->mu is held, so no code may lock the two in the opposite
    // order.
    text = st->final ? *st->final : endText();
  }
  // Moved out and cleared before the call, so onEnd runs once even if several paths arrive here.
  auto fn = std::move(st->onEnd);
  st->onEnd = nullptr;
  fn(std::move(text));
}

void Connection::every(const std::shared_ptr<StreamState>& st, std::chrono::milliseconds period,
                       std::function<std::string()> make) {
  if (dead_ || period.count() <= 0)
    return;
  ticks_.push_back(Tick{st, period, Context::Clock::now() + period, std::move(make)});
  int wait = -1;
  // All ticks share one timer and arming replaces its expiry, so the shortest wait is worked out
  // over the whole list.
  runTicks(wait);
  armTicks(wait);
}

void Connection::runTicks(int& wait) {
  assert(onIoThread());
  const auto now = Context::Clock::now();
  for (auto it = ticks_.begin(); it != ticks_.end();) {
    auto st = it->st.lock();
    bool ended = !st || st->ioClosed;
    if (!ended && now >= it->next) {
      std::string framed = it->make();
      // A shorter string from make means nothing to send this time; the tick stays.
      if (framed.size() >= 5) {
        writePrefix(framed);
        MutexLock lk(st->mu);
        ended = st->final.has_value() || st->closeSend;
        if (!ended) {
          st->queued += framed.size();
          st->outq.push_back(std::move(framed));
        }
      }
      if (!ended)
        resume(*st);
      // Counted from now, so a late run does not cause a burst: with a 5 s period, a tick due at
      // 10 s but run at 13 s is next due at 18 s.
      it->next = now + it->period;
    }
    if (ended) {
      it = ticks_.erase(it);
      continue;
    }
    // Rounded up, so the timer does not fire just before the tick is due; a wait over a minute is
    // cut to 60000 ms and simply armed again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(it->next - now).count();
    const int left = static_cast<int>(std::clamp<long long>(ms, 1, 60000));
    wait = wait < 0 ? left : std::min(wait, left);
    ++it;
  }
}

void Connection::resumeDelivery(StreamState& st) {
  assert(onIoThread());
  st.resumeQueued = false;
  std::deque<StreamState::Message> held;
  // Emptied first, since onMessage holds back whatever arrives while heldBack has entries.
  held.swap(st.heldBack);
  // onMessage holds back again, in order, should the queue climb past the mark meanwhile.
  for (auto& m : held)
    onMessage(st, std::move(m.bytes), m.wire);
}

void Connection::streamClosed(StreamState& st, std::uint32_t errorCode) {
  // The stream's own window no longer matters, but bytes never taken must return to the
  // connection's, or the other calls would slowly run out.
  if (st.unconsumed > 0)
    nghttp2_session_consume_connection(session_, st.unconsumed);
  st.unconsumed = 0;
  st.ioClosed = true;
  st.dropQueued(); // what had not left by now never will
  if (goaway_ && errorCode == NGHTTP2_REFUSED_STREAM)
    st.finish(statusText(Code::Unavailable, "the connection is draining"));
  else
    st.finish(rstStreamText(errorCode)); // a no-op when the call already has its status
}

} // namespace tarn::grpc::detail
