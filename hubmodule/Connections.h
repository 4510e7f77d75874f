#pragma once

#include <memory>

// The process-wide channel manager: peer listeners, channel set-up and channel groups. The hub
// link and the hub protocol reach it through Connections::Impl (hubmodule/ConnectionsImpl.h).
class Connections {
public:
    static Connections& instance();

    class Impl;
    Impl& impl() { return *impl_; }

private:
    Connections();
    ~Connections();
    std::unique_ptr<Impl> impl_;
};
