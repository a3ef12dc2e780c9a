// The nghttp2 session's callbacks: what the connection does with each frame and
// chunk the server sends, and where the DATA it sends is read from.

#include <algorithm>
#include <cstring>

#include "grpc/detail.h"

namespace tarn::grpc::detail {

namespace {

StreamState* streamOf(nghttp2_session* session, std::int32_t id) {
  return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session, id));
}

} // namespace

int Connection::onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                         const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                         std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS)
    return 0;
  auto* self = static_cast<Connection*>(user);
  StreamState* st = streamOf(session, frame->hd.stream_id);
  if (st == nullptr || st->discard)
    return 0;
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > kMaxHeaderBytes) {
    self->fail(*st, Code::ResourceExhausted, "header list size to receive exceeds limit");
    return 0;
  }
  st->headers[std::string(reinterpret_cast<const char*>(name), namelen)] =
      std::string(reinterpret_cast<const char*>(value), valuelen);
  return 0;
}

int Connection::onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)
    self->serverWroteSincePing_ = true;
  switch (frame->hd.type) {
  case NGHTTP2_HEADERS: {
    StreamState* st = streamOf(session, frame->hd.stream_id);
    if (st == nullptr || st->discard)
      break;
    if (!st->responseHeadersSeen) {
      st->responseHeadersSeen = true;
      auto it = st->headers.find(":status");
      std::string status = it == st->headers.end() ? "" : it->second;
      if (status != "200") {
        int n = std::atoi(status.c_str());
        self->fail(*st, codeForHttpStatus(n),
                   "unexpected HTTP status code received from server: " + status);
        break;
      }
      auto ct = st->headers.find("content-type");
      if (ct == st->headers.end() || !ct->second.starts_with("application/grpc")) {
        self->fail(*st, Code::Internal,
                   "transport: received unexpected content-type \"" +
                       (ct == st->headers.end() ? std::string() : ct->second) + "\"");
        break;
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
      self->finishFromTrailers(*st);
    break;
  }
  case NGHTTP2_DATA:
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      StreamState* st = streamOf(session, frame->hd.stream_id);
      if (st != nullptr && !st->discard)
        self->fail(*st, Code::Internal, "server closed the stream without sending trailers");
    }
    break;
  case NGHTTP2_GOAWAY: {
    self->goaway_ = true;
    self->goawayCode_ = frame->goaway.error_code;
    MutexLock lk(self->cmdMu_);
    self->draining_ = true;
    break;
  }
  default:
    break;
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                            const std::uint8_t* data, std::size_t len, void* user) {
  StreamState* st = streamOf(session, streamId);
  if (st != nullptr)
    static_cast<Connection*>(user)->onData(*st, data, len);
  return 0;
}

int Connection::onStreamClose(nghttp2_session* session, std::int32_t streamId,
                              std::uint32_t errorCode, void* user) {
  auto* self = static_cast<Connection*>(user);
  StreamState* st = streamOf(session, streamId);
  if (st == nullptr)
    return 0;
  self->streamClosed(*st, errorCode);
  if (auto it = self->streams_.find(streamId); it != self->streams_.end() && it->second->onEnd) {
    // Not from inside nghttp2: the function may post, send or close. A teardown before the
    // post runs ends it there, so that a stop returns with every onEnd run.
    auto ref = it->second;
    self->endsDue_.push_back(ref);
    if (!self->post([self, ref] { self->ended(ref); }))
      self->ended(ref);
  }
  self->streams_.erase(streamId); // may free *st: not touched after this
  return 0;
}

int Connection::sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                         std::size_t length, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto* st = static_cast<StreamState*>(source->ptr);
  if (frame->data.padlen != 0)
    return NGHTTP2_ERR_CALLBACK_FAILURE; // never asked for: no padding callback is set
  MutexLock lk(st->mu);
  if (st->queued < length)
    return NGHTTP2_ERR_CALLBACK_FAILURE; // only the executor takes from the queue
  if (self->outOff_ == self->outbuf_.size()) {
    self->outbuf_.clear();
    self->outOff_ = 0;
  }
  self->outbuf_.append(reinterpret_cast<const char*>(framehd), 9);
  // One DATA frame may carry the ends and starts of several queued messages.
  for (std::size_t left = length; left > 0;) {
    const std::string& front = st->outq.front();
    const std::size_t take = std::min(left, front.size() - st->outOff);
    self->outbuf_.append(front.data() + st->outOff, take);
    st->outOff += take;
    left -= take;
    if (st->outOff == front.size()) {
      st->outq.pop_front();
      st->outOff = 0;
    }
  }
  st->queued -= length;
  st->sentCv.notifyAll(); // senders only: a receiver waiting has nothing new
  if (!st->heldBack.empty() && !st->resumeQueued && st->queued <= kSendLowWater) {
    // Not from inside nghttp2's send: the handler may send, and the window goes back.
    st->resumeQueued = true;
    if (auto it = self->streams_.find(st->id); it != self->streams_.end())
      self->post([self, ref = it->second] { self->resumeDelivery(*ref); });
  }
  return 0;
}

ssize_t Connection::readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<StreamState*>(source->ptr);
  MutexLock lk(st->mu);
  const std::size_t avail = st->queued;
  if (avail > 0) {
    // No copy into nghttp2's frame buffer: sendData takes the bytes from the message itself.
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(avail, length));
  }
  if (st->closeSend) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

} // namespace tarn::grpc::detail
