#pragma once

// huffcrypt.Key: the cipher settings a call runs under (the key, and the IV where there is one),
// from a key file, the environment as the command line reads it, or words. It is immutable and
// shows nothing of its words: its repr names where it came from, and it cannot be pickled, so that
// a key never travels by accident (in a task graph, say): send the key file's path instead.

#include <pybind11/pybind11.h>

#include <string>

#include "huffcrypt/types.hpp"

namespace huffcrypt::python {

class Key {
public:
    // origin: how the repr names where it came from ("key file PATH", "words").
    Key(const CipherSettings& settings, bool hasIv, std::string origin);
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    const CipherSettings& settings() const { return settings_; }
    bool hasIv() const { return hasIv_; }
    const std::string& origin() const { return origin_; }

    // @throws ValueError (for `what`, an encoding under the settings' IV, say) when there is no IV.
    void requireIv(const char* what) const;

private:
    CipherSettings settings_;
    bool hasIv_;
    std::string origin_;
};

// A copy of cipher settings that is wiped when it goes, for an object or a call that keeps its own.
struct SettingsCopy {
    explicit SettingsCopy(const CipherSettings& settings) : value(settings) {}
    ~SettingsCopy();
    SettingsCopy(const SettingsCopy&) = delete;
    SettingsCopy& operator=(const SettingsCopy&) = delete;
    CipherSettings value;
};

void bindKey(pybind11::module_& module);

}  // namespace huffcrypt::python
