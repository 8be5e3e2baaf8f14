#pragma once

#include "core/bytes.h"

#include <cstddef>
#include <memory>
#include <span>

namespace lumaret {

// Audio samples held while a voice is processed: move-only, and the whole allocation (not only
// the part in use) is zero-filled when the buffer is destroyed or cleared.
class SecretSamples {
public:
    SecretSamples() = default;
    // `size` samples, all 0.
    explicit SecretSamples(std::size_t size)
        : _data(size > 0 ? std::make_unique<float[]>(size) : nullptr), _capacity(size), _size(size) {}
    SecretSamples(const SecretSamples&) = delete;
    SecretSamples& operator=(const SecretSamples&) = delete;
    SecretSamples(SecretSamples&& other) noexcept
        : _data(std::move(other._data)), _capacity(other._capacity), _size(other._size) {
        other._capacity = 0;
        other._size = 0;
    }
    SecretSamples& operator=(SecretSamples&& other) noexcept {
        if (this != &other) {
            clear();
            _data = std::move(other._data);
            _capacity = other._capacity;
            _size = other._size;
            other._capacity = 0;
            other._size = 0;
        }
        return *this;
    }
    ~SecretSamples() { clear(); }

    void clear() noexcept {
        wipe(_data.get(), _capacity * sizeof(float));
        _data.reset();
        _capacity = 0;
        _size = 0;
    }

    // Shortens the visible part; the allocation stays, and is still wiped as a whole.
    void truncate(std::size_t size) noexcept {
        if (size < _size) {
            _size = size;
        }
    }

    float* data() noexcept { return _data.get(); }
    const float* data() const noexcept { return _data.get(); }
    std::size_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    float& operator[](std::size_t i) noexcept { return _data[i]; }
    float operator[](std::size_t i) const noexcept { return _data[i]; }
    std::span<float> span() noexcept { return {_data.get(), _size}; }
    std::span<const float> span() const noexcept { return {_data.get(), _size}; }

private:
    std::unique_ptr<float[]> _data;
    std::size_t _capacity = 0;
    std::size_t _size = 0;
};

} // namespace lumaret
