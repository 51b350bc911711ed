#pragma once

// A stream for tests that stands where a socket or the TLS stream stands in the connection
// loops (get_executor, async_read_some, async_write_some, write_now, WaitReadable), with no
// socket below it. Its input is a script: the peer's bytes cut into chosen fragments. A read
// returns bytes of the current fragment only; once that is used up, the next fragment comes
// one turn of the event loop later, so the reader sees a read that would block between any two
// fragments and whatever else is ready runs first. After the last fragment the input ends as
// the script says: end of stream, a reset, or held open until Close().
//
// Its output is recorded. Each write takes at most the next of the chosen piece sizes;
// write_now may take nothing (as a full send buffer does), so every write goes through the
// loop; and the output may fail at byte n: bytes from n on never arrive, the write that would
// take byte n fails with broken_pipe, as does every write after it (which the stream counts).
//
// Single-threaded: use it on its executor's thread only. Completions never run inside the
// call that starts them. One read (or WaitReadable) and one write may be outstanding at a
// time; a read held by the script can be cancelled (per-operation cancellation), as a socket's
// can. Destroy the stream only when no operation is outstanding.

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/net/executor.hpp"

namespace vesk::net::testing {

// How the input ends after its last fragment.
enum class ScriptEnd {
    Eof,    // reads get end of stream
    Reset,  // reads fail with connection_reset
    Hold,   // reads wait until Close() (or until cancelled)
};

struct ScriptInput {
    std::vector<std::string> fragments;
    ScriptEnd end = ScriptEnd::Eof;

    // `bytes` cut before each of the positions `at` (ascending; out-of-range and repeated
    // positions are dropped, so no fragment is empty).
    static ScriptInput Cut(std::string_view bytes, std::vector<std::size_t> at,
                           ScriptEnd end = ScriptEnd::Eof) {
        ScriptInput input;
        input.end = end;
        std::sort(at.begin(), at.end());
        std::size_t from = 0;
        for (std::size_t cut : at) {
            if (cut > from && cut < bytes.size()) {
                input.fragments.emplace_back(bytes.substr(from, cut - from));
                from = cut;
            }
        }
        if (from < bytes.size()) {
            input.fragments.emplace_back(bytes.substr(from));
        }
        return input;
    }
    static ScriptInput Whole(std::string_view bytes, ScriptEnd end = ScriptEnd::Eof) {
        return Cut(bytes, {}, end);
    }
    static ScriptInput EveryByte(std::string_view bytes, ScriptEnd end = ScriptEnd::Eof) {
        std::vector<std::size_t> at;
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            at.push_back(i);
        }
        return Cut(bytes, std::move(at), end);
    }

    // The first `n` bytes of this input, then a reset.
    ScriptInput FailingAt(std::size_t n) const {
        ScriptInput out;
        out.end = ScriptEnd::Reset;
        for (const std::string& fragment : fragments) {
            if (n == 0) {
                break;
            }
            out.fragments.push_back(fragment.substr(0, n));
            n -= out.fragments.back().size();
        }
        return out;
    }
};

struct ScriptOutput {
    // The most each write takes, in turn and over again; empty: writes take all.
    std::vector<std::size_t> pieces;
    // write_now takes nothing, so every byte goes out through async_write_some.
    bool wouldBlock = false;
    // Byte `failAt` and those after it are refused with broken_pipe.
    std::optional<std::size_t> failAt;

    static ScriptOutput InPieces(std::vector<std::size_t> pieces) {
        ScriptOutput output;
        output.pieces = std::move(pieces);
        return output;
    }
    static ScriptOutput WouldBlock(std::vector<std::size_t> pieces = {}) {
        ScriptOutput output = InPieces(std::move(pieces));
        output.wouldBlock = true;
        return output;
    }
    ScriptOutput FailingAt(std::size_t n) const {
        ScriptOutput output = *this;
        output.failAt = n;
        return output;
    }
};

class ScriptedStream {
public:
    using executor_type = IoExecutor;
    using error_code = boost::system::error_code;

    using End = ScriptEnd;
    using Input = ScriptInput;
    using Output = ScriptOutput;

    ScriptedStream(IoExecutor executor, Input input, Output output = {})
        : executor_(std::move(executor)), input_(std::move(input)), output_(std::move(output)) {}
    ScriptedStream(const ScriptedStream&) = delete;
    ScriptedStream& operator=(const ScriptedStream&) = delete;

    executor_type get_executor() const { return executor_; }

    // ---- what the test sees

    // Every byte the writes took, in order.
    const std::string& Written() const { return written_; }
    // Write calls made after one had failed.
    std::size_t WritesAfterFailure() const { return writesAfterFailure_; }
    // Input bytes handed to reads so far.
    std::size_t Delivered() const { return delivered_; }
    // Whether the input is used up (to its end, Close() or a reset).
    bool InputDone() const { return next_ >= input_.fragments.size() && offset_ == 0; }

    // Ends a held input: a waiting read, and every later one, gets end of stream.
    void Close() {
        closed_ = true;
        if (pending_) {
            asio::post(executor_, [this] { serve(); });
        }
    }

    // ---- the stream concept

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                Pending op;
                for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b);
                     ++it) {
                    op.buffers.emplace_back(*it);
                }
                start(std::move(op), std::move(handler));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                error_code ec;
                std::size_t n = take(b, ec);
                auto executor = asio::get_associated_executor(handler, executor_);
                asio::post(executor, asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

    // What a write takes at once: 0 while the script says writes would block.
    template <class Buffers>
    std::size_t write_now(const Buffers& buffers, error_code& ec) {
        if (output_.wouldBlock && !failed_) {
            return 0;
        }
        return take(buffers, ec);
    }

    // Completes when a read would not wait: the current fragment has bytes left, the next one
    // has come, or the input has ended.
    template <class Token>
    auto async_wait_readable(Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler) {
                Pending op;
                op.waitOnly = true;
                start(std::move(op), std::move(handler));
            },
            token);
    }
    asio::awaitable<std::tuple<error_code>> WaitReadable() {
        auto [ec, n] = co_await async_wait_readable(asio::as_tuple(asio::use_awaitable));
        co_return std::tuple(ec);
    }

private:
    // A read's completion handler, its type erased: the stream holds it while the script waits.
    struct Completion {
        virtual ~Completion() = default;
        virtual void Invoke(error_code ec, std::size_t n) = 0;
    };
    template <class Handler>
    struct CompletionOf : Completion {
        explicit CompletionOf(Handler h) : handler(std::move(h)) {}
        void Invoke(error_code ec, std::size_t n) override { std::move(handler)(ec, n); }
        Handler handler;
    };

    struct Pending {
        std::vector<asio::mutable_buffer> buffers;
        bool waitOnly = false;
        std::unique_ptr<Completion> completion;
        asio::cancellation_slot slot;
        std::uint64_t id = 0;
    };

    template <class Handler>
    void start(Pending op, Handler handler) {
        op.slot = asio::get_associated_cancellation_slot(handler);
        op.completion = std::make_unique<CompletionOf<Handler>>(std::move(handler));
        op.id = ++lastId_;
        pending_.emplace(std::move(op));
        if (pending_->slot.is_connected()) {
            pending_->slot.assign([this, id = lastId_](asio::cancellation_type) {
                asio::post(executor_, [this, id] {
                    if (pending_ && pending_->id == id) {
                        complete(asio::error::operation_aborted, 0);
                    }
                });
            });
        }
        if (available() || ended()) {
            asio::post(executor_, [this] { serve(); });
        } else if (next_ < input_.fragments.size() && !releasing_) {
            // The current fragment is used up: the next one comes on a later turn.
            releasing_ = true;
            asio::post(executor_, [this] {
                releasing_ = false;
                ++next_;
                offset_ = 0;
                serve();
            });
        }
        // Else the input is held: Close() or cancellation ends the wait.
    }

    bool available() const {
        return next_ < input_.fragments.size() && offset_ < input_.fragments[next_].size();
    }
    bool ended() const {
        return next_ + 1 >= input_.fragments.size() && !available() &&
               (input_.end != End::Hold || closed_);
    }

    // Completes the outstanding read with what the input has now.
    void serve() {
        if (!pending_) {
            return;
        }
        if (!available()) {
            if (next_ + 1 < input_.fragments.size()) {
                return;  // the next fragment is on its way
            }
            if (input_.end == End::Hold && !closed_) {
                return;
            }
            next_ = input_.fragments.size();
            offset_ = 0;
            complete(input_.end == End::Reset ? error_code(asio::error::connection_reset)
                                              : error_code(asio::error::eof),
                     0);
            return;
        }
        if (pending_->waitOnly) {
            complete({}, 0);
            return;
        }
        const std::string& fragment = input_.fragments[next_];
        std::size_t n = 0;
        for (asio::mutable_buffer b : pending_->buffers) {
            std::size_t part = std::min(b.size(), fragment.size() - offset_);
            std::copy_n(fragment.data() + offset_, part, static_cast<char*>(b.data()));
            offset_ += part;
            n += part;
        }
        delivered_ += n;
        if (offset_ == fragment.size() && next_ + 1 == input_.fragments.size()) {
            ++next_;
            offset_ = 0;
        }
        complete({}, n);
    }

    void complete(error_code ec, std::size_t n) {
        if (!pending_) {
            return;
        }
        Pending op = std::move(*pending_);
        pending_.reset();
        if (op.slot.is_connected()) {
            op.slot.clear();
        }
        op.completion->Invoke(ec, n);
    }

    template <class Buffers>
    std::size_t take(const Buffers& buffers, error_code& ec) {
        if (failed_) {
            ++writesAfterFailure_;
            ec = asio::error::broken_pipe;
            return 0;
        }
        std::size_t limit = asio::buffer_size(buffers);
        if (limit == 0) {
            return 0;
        }
        if (!output_.pieces.empty()) {
            limit = std::min(limit, output_.pieces[piece_++ % output_.pieces.size()]);
        }
        if (output_.failAt) {
            if (written_.size() >= *output_.failAt) {
                failed_ = true;
                ec = asio::error::broken_pipe;
                return 0;
            }
            limit = std::min(limit, *output_.failAt - written_.size());
        }
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && n < limit; ++it) {
            asio::const_buffer b = *it;
            std::size_t part = std::min(b.size(), limit - n);
            written_.append(static_cast<const char*>(b.data()), part);
            n += part;
        }
        return n;
    }

    IoExecutor executor_;
    Input input_;
    Output output_;
    // The fragment reads come from, and how much of it they have taken.
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
    std::size_t delivered_ = 0;
    bool closed_ = false;
    std::optional<Pending> pending_;
    std::uint64_t lastId_ = 0;
    bool releasing_ = false;

    std::string written_;
    std::size_t piece_ = 0;
    bool failed_ = false;
    std::size_t writesAfterFailure_ = 0;
};

}  // namespace vesk::net::testing
