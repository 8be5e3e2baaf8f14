#pragma once

#include <cstdint>
#include <memory>

namespace lumaret {

// A counter that moves on whenever earlier work must fall silent (new connection, group closed,
// session dropped). Work takes a ticket when it starts and re-checks it after every suspension.
class Generation {
public:
    class Ticket {
    public:
        Ticket() = default; // never current

        // False once the counter moved on or its owner is gone.
        bool stillCurrent() const noexcept {
            const auto counter = _counter.lock();
            return counter && *counter == _value;
        }
        std::uint64_t value() const noexcept { return _value; }

    private:
        friend class Generation;
        Ticket(std::weak_ptr<const std::uint64_t> counter, std::uint64_t value)
            : _counter(std::move(counter)), _value(value) {}

        std::weak_ptr<const std::uint64_t> _counter;
        std::uint64_t _value = 0;
    };

    Generation() = default;
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;

    std::uint64_t current() const noexcept { return *_counter; }
    // Moves on (every earlier ticket goes stale) and returns the new value.
    std::uint64_t next() noexcept { return ++*_counter; }
    Ticket ticket() const { return Ticket(_counter, *_counter); }

private:
    std::shared_ptr<std::uint64_t> _counter = std::make_shared<std::uint64_t>(0);
};

} // namespace lumaret
