// The HTTP/2 session: nghttp2's server session driven by Asio. Bytes read are fed to the session,
// then everything the session wants to send is serialised into one buffer for one async_write.
// A request is answered as soon as its header block is complete (its body, if any, is read and
// dropped; nghttp2 replenishes the flow-control windows for it), so at most one header block per
// connection is being collected at any time.
#include "http2.h"

#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dispatch.h"
#include "wire.h"

namespace hopgate::httpd {

namespace {

constexpr size_t kFrameHeaderLength = 9;
constexpr size_t kReadBuffer = 16 * 1024;
// Serialise at most this much before starting a write; the rest goes with the next one.
constexpr size_t kWriteChunk = 64 * 1024;

// Each I/O thread's buffer for what its HTTP/2 connections read: used only inside one handler,
// from the read to the end of nghttp2's processing of it. A second one takes the bytes dropped
// while a connection ends, read by a pending receive that may complete at any time.
thread_local std::array<char, kReadBuffer> t_read_buffer;
thread_local std::array<char, 4096> t_drain_buffer;

// nghttp2's allocator: the C heap's, except that a block of kReleasedBlock or more comes with the
// whole pages inside it given back to the kernel. A session allocates its frame buffer (16 KiB)
// when it is made and writes into it only as far as the largest frame it sends, a few hundred
// bytes for a redirect; taken from heap memory freed earlier (a handshake's buffers), it would
// stay resident whole for the connection's life. The pages given back read as zeros, as calloc's
// would, and come back one by one as they are written.
constexpr size_t kReleasedBlock = 16 * 1024;

void ReleaseInterior(void* p, size_t n) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (at + page - 1) & ~(page - 1);
  const uintptr_t to = (at + n) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void* SessionMalloc(size_t n, void*) {
  void* p = std::malloc(n);
  if (p != nullptr && n >= kReleasedBlock) ReleaseInterior(p, n);
  return p;
}
void SessionFree(void* p, void*) { std::free(p); }
void* SessionCalloc(size_t count, size_t size, void*) {
  void* p = std::calloc(count, size);
  if (p != nullptr && count * size >= kReleasedBlock) ReleaseInterior(p, count * size);
  return p;
}
// nghttp2 makes its buffers by reallocating null: that is a fresh block too.
void* SessionRealloc(void* p, size_t n, void*) {
  if (p == nullptr) return SessionMalloc(n, nullptr);
  return std::realloc(p, n);
}
nghttp2_mem g_session_mem = {nullptr, SessionMalloc, SessionFree, SessionCalloc, SessionRealloc};

bool IsConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

nghttp2_nv MakeNv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Http2Conn : public ConnBase, public std::enable_shared_from_this<Http2Conn> {
 public:
  Http2Conn(ServerCore& core, Worker& w, TlsStream stream, std::string peer)
      : ConnBase(w), core_(core), stream_(std::move(stream)), peer_(std::move(peer)), linger_(w.ioc) {}
  ~Http2Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start() {
    if (home.shutting_down) return close();
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) return close();
    // Header blocks are limited by size (kHeaderBlockLimit), never by their number of frames: each
    // frame counts at least its 9-byte header, so with room for the library counting a frame
    // twice when its header arrives split over two reads, its own count never cuts first.
    const Limits& limits = core_.limits;
    nghttp2_option_set_max_continuations(opt, 2 * (limits.header_block_received / kFrameHeaderLength + 1));
    // Blocks beyond one frame go out as HEADERS and CONTINUATION frames.
    nghttp2_option_set_max_send_header_block_length(opt, limits.response_header_block);
    // Answers are encoded without the dynamic table, as nginx encodes them: a redirect's
    // Location differs from answer to answer, and indexing it would only fill a table of up to
    // 4 KiB per connection. Closed streams are not kept (they serve only RFC 7540 priorities,
    // which the answers do not follow).
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 0);
    nghttp2_option_set_no_closed_streams(opt, 1);
    const int rv = nghttp2_session_server_new3(&session_, callbacks(), this, opt, &g_session_mem);
    nghttp2_option_del(opt);
    if (rv != 0) {
      session_ = nullptr;
      return close();
    }
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits.header_list)},
    };
    idle_since_ = std::chrono::steady_clock::now();
    reset_tokens_ = limits.server_reset_burst;
    reset_refill_ = idle_since_;
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return close();
    flush();
    doRead();
  }

  // A connection whose client has not taken what it was sent for Limits::send is closed. Past a
  // time limit the connection says why in a GOAWAY and closes: a header block not complete
  // Limits::request_head after its first frame (the connection can carry nothing else meanwhile),
  // or no open stream for Limits::idle. A stream whose request body has not moved for
  // Limits::request_body is reset, as is one whose answer the client's window has held back for
  // Limits::send. During a shutdown, header blocks and request bodies get Limits::shutdown_grace
  // from its start at most.
  void OnSweep(std::chrono::steady_clock::time_point now) override {
    if (writing_ && now - write_since_ >= core_.limits.send) return close();
    if (phase_ != Phase::kOpen && phase_ != Phase::kDraining) return;
    const bool late = phase_ == Phase::kDraining && now - shutdown_at_ >= core_.limits.shutdown_grace;
    if (in_block_ && (late || now - block_start_ >= core_.limits.request_head)) {
      endWith(NGHTTP2_NO_ERROR, "request header timeout", block_stream_ - 2);
    } else if (phase_ == Phase::kOpen && open_ == 0 && now - idle_since_ >= core_.limits.idle) {
      endWith(NGHTTP2_NO_ERROR, "idle timeout", nghttp2_session_get_last_proc_stream_id(session_));
    } else {
      for (const auto& s : all_) {
        if (s->id == 0) continue;
        if (s->sending) {
          if (now - s->progress >= core_.limits.send) resetStream(*s, NGHTTP2_CANCEL);
        } else if (late || now - s->progress >= core_.limits.request_body) {
          resetStream(*s, NGHTTP2_NO_ERROR);
        }
      }
    }
    flush();
  }

  // Graceful end: an idle connection gets the final GOAWAY at once and closes after writing it.
  // A busy one first gets the shutdown notice and a PING; once the PING comes back (so every
  // stream the client started before seeing the notice has reached us) or its last stream ends,
  // the final GOAWAY follows, and the connection closes when its streams are done.
  void OnShutdown() override {
    if (phase_ != Phase::kOpen) return;
    phase_ = Phase::kDraining;
    shutdown_at_ = std::chrono::steady_clock::now();
    if (open_ > 0) {
      nghttp2_submit_shutdown_notice(session_);
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    }
    flush();
  }

 private:
  // Where the session is. Each phase is entered in one place: kDraining in OnShutdown (a graceful
  // end: the final GOAWAY goes out once the client has seen the notice, and the connection closes
  // once its streams are done), kEnding in end (a fatal error or a limit: the last frames go out,
  // nothing more is read into the session), kLingering in finishClose (our side has ended; what
  // the peer still sends is dropped for a short while), kClosed in close. Later phases never lead
  // back to earlier ones.
  enum class Phase { kOpen, kDraining, kEnding, kLingering, kClosed };
  bool ending() const { return phase_ >= Phase::kEnding; }
  // Enters kEnding; false when the session was ending already.
  bool end() {
    if (ending()) return false;
    phase_ = Phase::kEnding;
    return true;
  }

  // One request stream. Pooled per connection, so a warm connection allocates none of these.
  struct Stream {
    int32_t id = 0;  // 0 while pooled
    std::string body;
    size_t off = 0;
    // Its answer is submitted and not yet sent whole (its last frame not yet serialised).
    bool sending = false;
    // The request body is over the limit: the stream is reset once its answer is sent.
    bool reset_when_sent = false;
    bool reset = false;  // we reset it
    size_t received = 0;  // request body bytes
    // When the stream last moved: opened, request body received, answer data sent.
    std::chrono::steady_clock::time_point progress;
  };

  static nghttp2_session_callbacks* callbacks() {
    static nghttp2_session_callbacks* cbs = [] {
      nghttp2_session_callbacks* c = nullptr;
      if (nghttp2_session_callbacks_new(&c) != 0) return static_cast<nghttp2_session_callbacks*>(nullptr);
      nghttp2_session_callbacks_set_on_begin_frame_callback(
          c, [](nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
            return static_cast<Http2Conn*>(u)->onBeginFrame(*hd);
          });
      nghttp2_session_callbacks_set_on_frame_not_send_callback(
          c, [](nghttp2_session*, const nghttp2_frame* f, int lib_error, void* u) {
            return static_cast<Http2Conn*>(u)->onFrameNotSend(f, lib_error);
          });
      nghttp2_session_callbacks_set_on_begin_headers_callback(
          c, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
            return static_cast<Http2Conn*>(u)->onBeginHeaders(f);
          });
      nghttp2_session_callbacks_set_on_header_callback(
          c, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t, void* u) {
            return static_cast<Http2Conn*>(u)->onHeader(
                f, {reinterpret_cast<const char*>(name), namelen},
                {reinterpret_cast<const char*>(value), valuelen});
          });
      nghttp2_session_callbacks_set_on_frame_recv_callback(
          c, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
            return static_cast<Http2Conn*>(u)->onFrameRecv(f);
          });
      nghttp2_session_callbacks_set_on_stream_close_callback(
          c, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
            return static_cast<Http2Conn*>(u)->onStreamClose(id);
          });
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
          c, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t*, size_t len, void* u) {
            return static_cast<Http2Conn*>(u)->onData(id, len);
          });
      nghttp2_session_callbacks_set_on_frame_send_callback(
          c, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
            return static_cast<Http2Conn*>(u)->onFrameSend(f->hd);
          });
      return c;
    }();
    return cbs;
  }

  // Every header block the library decodes starts with a HEADERS frame seen here; frames of a
  // block it skips (a refused stream's) are not reported, and cost it no checking.
  int onBeginFrame(const nghttp2_frame_hd& hd) {
    if (hd.type == NGHTTP2_HEADERS && hd.stream_id != 0 && hd.stream_id <= max_stream_) {
      // Not a new stream: only the trailers of a stream whose request is still coming (answered
      // or not) may follow its first block. Anything else (a closed stream's, a lower id never used) is a connection
      // error (RFC 9113, 5.1 and 5.1.1) and is not decoded: the library would decode it whole,
      // outside every header limit, only to drop it.
      nghttp2_stream* st = nghttp2_session_find_stream(session_, hd.stream_id);
      const nghttp2_stream_proto_state state = st ? nghttp2_stream_get_state(st) : NGHTTP2_STREAM_STATE_CLOSED;
      if (state != NGHTTP2_STREAM_STATE_OPEN && state != NGHTTP2_STREAM_STATE_HALF_CLOSED_LOCAL) {
        const bool closed = st != nullptr;  // ended by the client, still known to the session
        endWith(closed ? NGHTTP2_STREAM_CLOSED : NGHTTP2_PROTOCOL_ERROR,
                closed ? "HEADERS on a closed stream" : "HEADERS on a stream id not above the last",
                nghttp2_session_get_last_proc_stream_id(session_));
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    if (hd.type == NGHTTP2_HEADERS) {
      max_stream_ = std::max(max_stream_, hd.stream_id);
      in_block_ = true;
      block_start_ = std::chrono::steady_clock::now();
      block_stream_ = hd.stream_id;
      block_bytes_ = kFrameHeaderLength + hd.length;
      list_bytes_ = 0;
    } else if (hd.type == NGHTTP2_CONTINUATION) {
      block_bytes_ += kFrameHeaderLength + hd.length;
    } else {
      in_block_ = false;
    }
    if (in_block_ && block_bytes_ > core_.limits.header_block_received) {
      endWith(NGHTTP2_ENHANCE_YOUR_CALM, "header block too large", block_stream_ - 2);
      return NGHTTP2_ERR_CALLBACK_FAILURE;  // read nothing more
    }
    return 0;
  }

  // A response whose HEADERS cannot be sent (too large a block) would leave its stream waiting for
  // ever, and a graceful shutdown with it; the stream is reset instead. A stream that is already
  // closed (the client reset it) is not answered with a reset of our own (RFC 9113, 5.4.2).
  int onFrameNotSend(const nghttp2_frame* f, int lib_error) {
    if (f->hd.type == NGHTTP2_HEADERS && lib_error != NGHTTP2_ERR_STREAM_CLOSED &&
        lib_error != NGHTTP2_ERR_STREAM_CLOSING && lib_error != NGHTTP2_ERR_SESSION_CLOSING) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
  }

  // Request body bytes: the stream moved. Beyond the limit nothing more is wanted: the stream is
  // reset (NO_ERROR) once its answer is out.
  int onData(int32_t id, size_t len) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
    if (s == nullptr) return 0;
    s->progress = std::chrono::steady_clock::now();
    s->received += len;
    if (s->received > core_.limits.request_body_bytes && !s->reset_when_sent) {
      s->reset_when_sent = true;
      if (!s->sending) resetStream(*s, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // The last frame of an answer is out (as far as the session is concerned); every reset we send
  // is counted against the connection's budget.
  int onFrameSend(const nghttp2_frame_hd& hd) {
    if (hd.type == NGHTTP2_RST_STREAM) {
      spendReset();
      return 0;
    }
    if ((hd.type != NGHTTP2_HEADERS && hd.type != NGHTTP2_DATA) || (hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, hd.stream_id));
    if (s == nullptr) return 0;
    s->sending = false;
    s->progress = std::chrono::steady_clock::now();
    if (s->reset_when_sent) resetStream(*s, NGHTTP2_NO_ERROR);
    return 0;
  }

  void resetStream(Stream& s, uint32_t code) {
    if (s.reset) return;
    s.reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  }

  // A token bucket of Limits::server_reset_burst, refilled at Limits::server_resets_per_second;
  // an empty one ends the connection.
  void spendReset() {
    const Limits& l = core_.limits;
    const auto now = std::chrono::steady_clock::now();
    if (reset_tokens_ < l.server_reset_burst) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - reset_refill_).count();
      const int64_t add = ms * l.server_resets_per_second / 1000;
      if (add > 0) {
        reset_tokens_ = static_cast<int>(std::min<int64_t>(l.server_reset_burst, reset_tokens_ + add));
        reset_refill_ = now;
      }
    } else {
      reset_refill_ = now;
    }
    if (--reset_tokens_ < 0) {
      endWith(NGHTTP2_ENHANCE_YOUR_CALM, "too many stream resets", nghttp2_session_get_last_proc_stream_id(session_));
    }
  }

  int onBeginHeaders(const nghttp2_frame* f) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s;
    if (free_.empty()) {
      all_.push_back(std::make_unique<Stream>());
      s = all_.back().get();
    } else {
      s = free_.back();
      free_.pop_back();
    }
    s->id = f->hd.stream_id;
    s->body.clear();
    s->off = 0;
    s->sending = false;
    s->reset_when_sent = false;
    s->reset = false;
    s->received = 0;
    s->progress = block_start_;
    if (nghttp2_session_set_stream_user_data(session_, f->hd.stream_id, s) != 0) {
      release(s);
      return 0;
    }
    ++open_;
    // Header blocks cannot interleave, so one collection area serves every stream.
    method_.clear();
    path_.clear();
    carried_seen_.Reset();
    return 0;
  }

  int onHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) {
    if (ending()) return NGHTTP2_ERR_PAUSE;
    // The size of a header list as the protocol counts it for SETTINGS_MAX_HEADER_LIST_SIZE, for
    // every block: trailers cost the library the same checks.
    list_bytes_ += name.size() + value.size() + 32;
    if (list_bytes_ > core_.limits.header_block_received) {
      endWith(NGHTTP2_ENHANCE_YOUR_CALM, "header list too large", block_stream_ - 2);
      return NGHTTP2_ERR_PAUSE;  // decode nothing more
    }
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (list_bytes_ > core_.limits.header_list) return 0;  // answered with 431; stop keeping values
    if (CarriedFields::IsExtra(name, core_.extra_header) && carried_seen_.Claim(CarriedFields::kExtra)) {
      carried_[CarriedFields::kExtra].assign(value);
    }
    if (name == ":method") {
      method_.assign(value);
    } else if (name == ":path") {
      path_.assign(value);
    } else if (const int slot = CarriedFields::SlotOf(name); carried_seen_.Claim(slot)) {
      carried_[static_cast<size_t>(slot)].assign(value);
    }
    return 0;
  }

  int onFrameRecv(const nghttp2_frame* f) {
    switch (f->hd.type) {
      case NGHTTP2_HEADERS:
        in_block_ = false;
        if (f->headers.cat == NGHTTP2_HCAT_REQUEST) answer(f->hd.stream_id);
        break;
      case NGHTTP2_PING:
        if ((f->hd.flags & NGHTTP2_FLAG_ACK) != 0 && phase_ == Phase::kDraining) ping_acked_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  int onStreamClose(int32_t id) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
    if (s == nullptr) return 0;
    nghttp2_session_set_stream_user_data(session_, id, nullptr);
    release(s);
    if (--open_ == 0) idle_since_ = std::chrono::steady_clock::now();
    return 0;
  }

  void release(Stream* s) {
    s->id = 0;
    free_.push_back(s);
  }

  void answer(int32_t id) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
    if (s == nullptr) return;
    Request req;
    req.method = method_;
    req.target = path_;
    carried_seen_.Fill(req, carried_);
    req.peer = peer_;
    req.version = 20;
    last_answered_ = std::max(last_answered_, id);
    s->sending = true;
    // A refusal is sent on its stream like any answer; the connection goes on.
    if (list_bytes_ > core_.limits.header_list) {
      Refuse(431, resp_, &home.counts, 20);
    } else {
      Dispatch(core_.handler, req, resp_, &home.counts);
    }

    // ":status", the handler's headers in lower case, "date", "content-length". Names are
    // lower-cased into one area first, since nva entries point into it (nghttp2 copies them).
    std::array<nghttp2_nv, Response::kMaxHeaders + 3> nva;
    size_t n = 0;
    char status[20];
    const int st = resp_.status >= 100 && resp_.status <= 999 ? resp_.status : 500;
    nva[n++] = MakeNv(":status", FormatUint(static_cast<uint64_t>(st), status));
    std::array<char, 512> lower_names;
    char* lp = lower_names.data();
    char* const lend = lower_names.data() + lower_names.size();
    for (size_t i = 0; i < resp_.header_count(); ++i) {
      const std::string_view name = resp_.header_name(i);
      if (name.size() > static_cast<size_t>(lend - lp)) continue;
      for (size_t k = 0; k < name.size(); ++k) {
        const char c = name[k];
        lp[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      const std::string_view lower(lp, name.size());
      lp += name.size();
      if (IsConnectionSpecific(lower)) continue;
      nva[n++] = MakeNv(lower, resp_.header_value(i));
    }
    nva[n++] = MakeNv("date", HttpDate());
    char len[20];
    nva[n++] = MakeNv("content-length", FormatUint(resp_.body.size(), len));

    const bool with_body = method_ != "HEAD" && !resp_.body.empty();
    if (with_body) {
      // The stream keeps the body until it is sent; the response keeps the stream's old buffer.
      s->body.swap(resp_.body);
      s->off = 0;
      nghttp2_data_provider prd;
      prd.source.ptr = s;
      prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
        auto* bs = static_cast<Stream*>(src->ptr);
        const size_t k = std::min(length, bs->body.size() - bs->off);
        std::memcpy(buf, bs->body.data() + bs->off, k);
        bs->off += k;
        bs->progress = std::chrono::steady_clock::now();
        if (bs->off == bs->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(k);
      };
      nghttp2_submit_response(session_, id, nva.data(), n, &prd);
    } else {
      nghttp2_submit_response(session_, id, nva.data(), n, nullptr);
    }
  }

  // A connection waits for its peer without a buffer: once a read would find something, it reads
  // into its thread's buffer and hands all of it to nghttp2 before returning, so the connections
  // of a thread share one.
  void doRead() {
    if (phase_ == Phase::kClosed || reading_) return;
    reading_ = true;
    stream_.async_wait_readable([self = shared_from_this()](error_code ec) { self->onReadable(ec); });
  }

  void onReadable(error_code ec) {
    reading_ = false;
    if (phase_ == Phase::kClosed) return;
    // Our close_notify is out: what the peer still sends is dropped from the TCP socket.
    if (phase_ == Phase::kLingering) return drain();
    if (ec) return close();
    const size_t n = stream_.read_some_now(t_read_buffer.data(), t_read_buffer.size(), ec);
    if (n == 0 && !ec) return doRead();  // nothing whole yet
    onRead(ec, n);
  }

  void onRead(error_code ec, size_t n) {
    if (ec) return close();  // the peer is gone (or the stream broke): nothing more can be sent
    if (ending()) {
      // Ending: what else the peer sends is dropped unread, while the last frames go out.
      drained_ += n;
      if (drained_ > core_.limits.linger_bytes) return close();
      return doRead();
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(t_read_buffer.data()), n);
    if (rv < 0) {
      // A fatal session error: send what nghttp2 queued, then close. Where the library ends the
      // session without a GOAWAY of its own, the peer still learns why.
      if (rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS || rv == NGHTTP2_ERR_FLOODED) {
        endWith(NGHTTP2_ENHANCE_YOUR_CALM, nghttp2_strerror(static_cast<int>(rv)),
                nghttp2_session_get_last_proc_stream_id(session_));
      } else if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        endWith(NGHTTP2_PROTOCOL_ERROR, nghttp2_strerror(static_cast<int>(rv)), 0);
      }
      end();
      flush();
      return;
    }
    flush();
    if (!ending() && nghttp2_session_want_read(session_) != 0) doRead();
  }

  // Ends the connection: queues a GOAWAY with `code`, `why` as its debug data and `last_stream`
  // (the last stream that may have been acted on); the next flush writes it and then closes.
  // Nothing more is read. Safe inside the library's callbacks, which flush must not be called from.
  // The last stream id named is never below a stream that was answered.
  void endWith(uint32_t code, std::string_view why, int32_t last_stream) {
    if (!end()) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, std::max({last_stream, last_answered_, 0}), code,
                          reinterpret_cast<const uint8_t*>(why.data()), why.size());
  }

  void flush() {
    if (writing_ || phase_ == Phase::kClosed) return;
    if (phase_ == Phase::kDraining && !goaway_sent_ && (open_ == 0 || ping_acked_)) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      goaway_sent_ = true;
    }
    out_.clear();
    while (out_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      const ssize_t k = nghttp2_session_mem_send(session_, &data);
      if (k < 0) {
        end();
        break;
      }
      if (k == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(k));
    }
    if (!out_.empty()) {
      writing_ = true;
      write_since_ = std::chrono::steady_clock::now();
      net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
        self->onWrite(ec);
      });
      return;
    }
    if (goaway_sent_ && open_ == 0) return finishClose();
    if (ending() || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
      finishClose();
    }
  }

  // Closes after a final GOAWAY (no write is in flight). The peer may still be sending; closing
  // with its bytes unread would reset the connection and could destroy the GOAWAY before it is
  // read. So our side ends first, close_notify and then the TCP FIN, and the peer's bytes are read
  // and dropped for a short while.
  void finishClose() {
    if (phase_ >= Phase::kLingering) return;
    phase_ = Phase::kLingering;
    linger_.expires_after(core_.limits.linger);
    linger_.async_wait([self = shared_from_this()](error_code) { self->close(); });
    stream_.async_close_notify([self = shared_from_this()](error_code) {
      error_code ignored;
      self->stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
      if (!self->reading_) self->drain();
    });
  }

  // Reads and drops from the TCP socket until the peer closes, linger_bytes or the linger time.
  void drain() {
    if (phase_ == Phase::kClosed || draining_) return;
    draining_ = true;
    stream_.next_layer().async_read_some(net::buffer(t_drain_buffer), [self = shared_from_this()](error_code ec, size_t n) {
      self->draining_ = false;
      self->drained_ += n;
      if (ec || self->drained_ > self->core_.limits.linger_bytes) return self->close();
      self->drain();
    });
  }

  void onWrite(error_code ec) {
    writing_ = false;
    if (ec) return close();
    // A connection without open streams keeps no output buffer: an idle one holds none, and a
    // burst of answers may have grown it to kWriteChunk and more.
    if (open_ == 0) std::string().swap(out_);
    flush();
    // A read may have been skipped while nghttp2 wanted only to write.
    if (!ending() && nghttp2_session_want_read(session_) != 0) doRead();
  }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    error_code ignored;
    linger_.cancel();
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  ServerCore& core_;
  TlsStream stream_;
  const std::string peer_;
  nghttp2_session* session_ = nullptr;
  std::string out_;
  // Every Stream this connection made (as many as were ever open at once); free_ lists the idle
  // ones. nghttp2 holds plain pointers to the busy ones until their streams close.
  std::vector<std::unique_ptr<Stream>> all_;
  std::vector<Stream*> free_;
  size_t open_ = 0;  // streams with a Stream attached
  // The header block being received.
  std::string method_, path_;
  std::array<std::string, CarriedFields::kCount> carried_;
  CarriedFields carried_seen_;
  // The header block being received: its first frame's stream and time, its size as received and
  // as decoded; in_block_ until its last frame is in.
  bool in_block_ = false;
  std::chrono::steady_clock::time_point block_start_;
  int32_t block_stream_ = 0;
  size_t block_bytes_ = 0, list_bytes_ = 0;
  int32_t max_stream_ = 0;       // the highest stream id a header block began on
  int32_t last_answered_ = 0;    // the highest stream id answered
  // The budget of streams we reset (spendReset).
  int reset_tokens_;
  std::chrono::steady_clock::time_point reset_refill_;
  // Since when a write has been in flight; when the shutdown began.
  std::chrono::steady_clock::time_point write_since_, shutdown_at_;
  // Since when no stream has been open.
  std::chrono::steady_clock::time_point idle_since_;
  Response resp_;
  Phase phase_ = Phase::kOpen;
  // A read or a write is in flight; in any phase but kClosed, both may be.
  bool reading_ = false, writing_ = false;
  bool draining_ = false;  // a read of the TCP socket is in flight while lingering
  // While draining: the client has answered the PING sent with the notice, and the final GOAWAY
  // has been queued.
  bool ping_acked_ = false, goaway_sent_ = false;
  net::steady_timer linger_;
  size_t drained_ = 0;
};

}  // namespace

void StartHttp2(ServerCore& core, Worker& w, TlsStream stream, std::string peer) {
  std::make_shared<Http2Conn>(core, w, std::move(stream), std::move(peer))->Start();
}

}  // namespace hopgate::httpd
