// CoreError: the one error type of the core, and Result<T>, the value-or-error
// every fallible operation returns. Errors travel as values; exceptions from
// libraries are caught where they are met and turned into a CoreError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tervin {

enum class ErrorKind : std::uint8_t {
  Io = 0,
  ProtobufDecode = 1,
  ProtobufEncode = 2,
  QuicConnection = 3,
  QuicConnect = 4,
  QuicWrite = 5,
  QuicRead = 6,
  Tls = 7,
  Mdns = 8,
  Protocol = 9,
  Message = 10,
  StaticMessage = 11,
  Wan = 12,
  PeerClosed = 13,
};

// The display prefix of a kind ("" for Message and StaticMessage).
std::string_view error_kind_prefix(ErrorKind kind) noexcept;

class CoreError {
 public:
  CoreError(ErrorKind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

  static CoreError io(std::string cause) { return {ErrorKind::Io, std::move(cause)}; }
  // An operating-system error number rendered with strerror.
  static CoreError io_errno(int err);
  static CoreError decode(std::string cause) { return {ErrorKind::ProtobufDecode, std::move(cause)}; }
  static CoreError encode(std::string cause) { return {ErrorKind::ProtobufEncode, std::move(cause)}; }
  static CoreError quic_connection(std::string cause) { return {ErrorKind::QuicConnection, std::move(cause)}; }
  static CoreError quic_connect(std::string cause) { return {ErrorKind::QuicConnect, std::move(cause)}; }
  static CoreError quic_write(std::string cause) { return {ErrorKind::QuicWrite, std::move(cause)}; }
  static CoreError quic_read(std::string cause) { return {ErrorKind::QuicRead, std::move(cause)}; }
  static CoreError tls(std::string cause) { return {ErrorKind::Tls, std::move(cause)}; }
  static CoreError mdns(std::string cause) { return {ErrorKind::Mdns, std::move(cause)}; }
  static CoreError protocol(std::string cause) { return {ErrorKind::Protocol, std::move(cause)}; }
  static CoreError message(std::string text) { return {ErrorKind::Message, std::move(text)}; }
  static CoreError static_message(std::string_view text) { return {ErrorKind::StaticMessage, std::string(text)}; }
  static CoreError wan(std::string cause) { return {ErrorKind::Wan, std::move(cause)}; }
  static CoreError peer_closed(std::string cause) { return {ErrorKind::PeerClosed, std::move(cause)}; }

  ErrorKind kind() const noexcept { return kind_; }
  // The payload: the cause after the prefix (the whole text for Message kinds).
  const std::string& cause() const noexcept { return cause_; }
  // The display text: prefix followed by the cause. Never fails.
  std::string display() const;

  // Moving is free; copies are explicit so an error is not duplicated by accident.
  CoreError(CoreError&&) noexcept = default;
  CoreError& operator=(CoreError&&) noexcept = default;
  CoreError clone() const { return CoreError(kind_, cause_); }

 private:
  CoreError(const CoreError&) = default;
  CoreError& operator=(const CoreError&) = default;

  ErrorKind kind_;
  std::string cause_;
};

// Value or error: CoreError unless a module's own error type is named (the
// JSON reader's JsonError keeps the syntax/data distinction that identity
// repair needs). Small on purpose: has_value/value/error, and ok() for
// Result<void>.
template <typename T, typename E = CoreError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Builds the value in place, for values that are costly to move.
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return err_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  E& error() & { return std::get<1>(err_); }
  const E& error() const& { return std::get<1>(err_); }
  E&& error() && { return std::get<1>(std::move(err_)); }

 private:
  std::variant<std::monostate, E> err_;
};

inline Result<void> ok() { return {}; }

}  // namespace tervin
