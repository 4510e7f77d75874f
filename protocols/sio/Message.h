#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace sio {

// One value carried by a Socket.IO event: an argument, an array element or an object member.
// A message of one kind still answers the getters of every other kind with a neutral value
// (0, false, an empty text or an empty container of its own), so reading a member of an
// unexpected kind never fails.
class message {
public:
    enum flag { flag_integer, flag_double, flag_string, flag_binary, flag_array, flag_object, flag_boolean, flag_null };

    using ptr = std::shared_ptr<message>;
    using list = std::vector<ptr>;
    using map = std::map<std::string, ptr>;

    static ptr make_int(int64_t value);
    static ptr make_double(double value);
    static ptr make_string(std::string value);
    // Arbitrary bytes, sent as a binary attachment.
    static ptr make_binary(std::string bytes);
    static ptr make_array(list elements = {});
    static ptr make_object(map members = {});
    static ptr make_bool(bool value);
    static ptr make_null();

    flag get_flag() const { return flag_; }

    int64_t get_int() const { return flag_ == flag_integer ? int_ : 0; }
    double get_double() const { return flag_ == flag_double ? double_ : 0.0; }
    bool get_bool() const { return flag_ == flag_boolean && bool_; }
    // The text of a string message, the bytes of a binary one.
    const std::string& get_string() const { return text_; }
    const std::string& get_binary() const { return text_; }
    list& get_vector() { return array_; }
    const list& get_vector() const { return array_; }
    map& get_map() { return object_; }
    const map& get_map() const { return object_; }

    // Looks a member of an object up; null when absent or when this is not an object.
    ptr find(const std::string& key) const;

private:
    explicit message(flag f) : flag_(f) {}

    flag flag_;
    int64_t int_ = 0;
    double double_ = 0.0;
    bool bool_ = false;
    std::string text_;
    list array_;
    map object_;
};

// The JSON form of a message. Binary data has no JSON form and becomes null; a null pointer
// also becomes null.
Json::Value to_json(const message::ptr& m);
// The message form of a JSON value. Integers that do not fit a signed 64-bit integer become
// doubles.
message::ptr from_json(const Json::Value& v);

}  // namespace sio
