#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string toText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Zero-fills memory in a way the optimiser may not remove.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(Bytes& bytes) noexcept {
    wipe(bytes.data(), bytes.size());
}
inline void wipe(std::string& text) noexcept {
    wipe(text.data(), text.size());
}

// Bytes that hold a secret (seed, key, audio): move-only, zero-filled when destroyed.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : _bytes(size, 0) {}
    explicit SecretBytes(Bytes bytes) : _bytes(std::move(bytes)) {}
    SecretBytes(ByteView bytes) : _bytes(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : _bytes(std::move(other._bytes)) { other._bytes.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            clear();
            _bytes = std::move(other._bytes);
            other._bytes.clear();
        }
        return *this;
    }
    ~SecretBytes() { clear(); }

    // An explicit copy, for the rare places that must hand a secret on and keep it.
    SecretBytes clone() const { return SecretBytes(view()); }

    void clear() noexcept {
        wipe(_bytes);
        _bytes.clear();
    }
    std::uint8_t* data() noexcept { return _bytes.data(); }
    const std::uint8_t* data() const noexcept { return _bytes.data(); }
    std::size_t size() const noexcept { return _bytes.size(); }
    bool empty() const noexcept { return _bytes.empty(); }
    ByteView view() const noexcept { return {_bytes.data(), _bytes.size()}; }
    operator ByteView() const noexcept { return view(); }

private:
    Bytes _bytes;
};

} // namespace lumaret
