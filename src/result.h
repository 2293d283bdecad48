#pragma once

#include <string>
#include <utility>
#include <variant>

namespace varnok {

// Failures are values: an operation that can fail returns a value or an error.
template <class T, class E = std::string> class [[nodiscard]] Result {
  public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(m_data); }
    const T& value() const { return std::get<0>(m_data); }
    const E& error() const { return std::get<1>(m_data); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

  private:
    template <size_t I, class V> Result(std::in_place_index_t<I> i, V&& v) : m_data(i, std::forward<V>(v)) {}
    std::variant<T, E> m_data;
};

struct Unit {};

// Result of an operation that yields nothing but may fail.
template <class E = std::string> using Status = Result<Unit, E>;

template <class E = std::string> Status<E> success() {
    return Status<E>(Unit{});
}

} // namespace varnok
