/*
 * Builds a Value tree from JSON text without recursion. read_value alternates between two steps:
 * reading one value into the current slot, then finding the slot for the next one while closing
 * finished containers. The Cursor does the lexing and remembers the first fault, so a false return
 * carries no detail, and parse fetches the text afterwards through fault_message. A container is
 * put in its place in the tree before it is filled, so the frames point into a tree that is still
 * growing. read_value stops right after its value; parse then calls end to refuse anything but
 * whitespace behind it.
 */
#include "json/reader.h"

#include <utility>

#include "json/cursor.h"

namespace tarnwick::json {
namespace {

using internal::Cursor;
using internal::Fault;
using internal::Number;

Value number_value(const Number& number) {
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      return Value(number.u);
    case Number::Kind::kSigned:
      return Value(number.i);
    case Number::Kind::kDouble:
      break;
  }
  return Value(number.d);
}

// One open container while reading a value.
struct Frame {
  Array* array = nullptr;  // Exactly one of array and object is set.
  Object* object = nullptr;
  // Kept per container, so that after an inner container closes, the outer one still knows that a
  // comma is due.
  bool first = true;
};

}  // namespace

namespace internal {

// Iterative: the open containers live in `frames`, never on the call stack.
bool read_value(Cursor& cursor, int depth, Value& out) {
  std::vector<Frame> frames;
  Value* slot = &out;
  for (;;) {
    int c = cursor.skip_whitespace();
    switch (c) {
      case -1:
        return cursor.peek_error(Fault::kEofWhileParsingValue);
      case 'n':
        cursor.eat();
        if (!cursor.parse_ident("ull")) return false;
        *slot = Value();
        break;
      case 't':
        cursor.eat();
        if (!cursor.parse_ident("rue")) return false;
        *slot = Value(true);
        break;
      case 'f':
        cursor.eat();
        if (!cursor.parse_ident("alse")) return false;
        *slot = Value(false);
        break;
      case '-': {
        cursor.eat();
        Number number;
        if (!cursor.parse_integer(false, number)) return false;
        *slot = number_value(number);
        break;
      }
      case '"': {
        cursor.eat();
        std::string_view text;
        if (!cursor.parse_string_view(text)) return false;
        *slot = Value(text);
        break;
      }
      case '[':
      case '{': {
        // Checked before the bracket is eaten, because peek_error adds the one byte itself. With
        // depth 0 and 126 frames open the sum is 127 and the container opens; with 127 open it is
        // 128 and is refused.
        if (depth + static_cast<int>(frames.size()) + 1 >= Cursor::kDepthLimit) {
          return cursor.peek_error(Fault::kRecursionLimitExceeded);
        }
        cursor.eat();
        Frame frame;
        if (c == '[') {
          *slot = Value(Array());
          frame.array = &slot->as_array();
        } else {
          *slot = Value(Object());
          frame.object = &slot->as_object();
        }
        frames.push_back(frame);
        break;
      }
      default: {
        if (c < '0' || c > '9') return cursor.peek_error(Fault::kExpectedValue);
        Number number;
        if (!cursor.parse_integer(true, number)) return false;
        *slot = number_value(number);
        break;
      }
    }

    // Find the place of the next value, closing finished containers on the way.
    for (;;) {
      if (frames.empty()) return true;
      Frame& frame = frames.back();
      bool at_end = false;
      if (frame.array != nullptr) {
        if (!cursor.next_element(frame.first, at_end)) return false;
        if (at_end) {
          cursor.eat();
          frames.pop_back();
          continue;
        }
        // Growing this array may move its elements, but only the innermost open container grows.
        // No frame points into its elements at that moment, and slot is taken anew on the next
        // line.
        frame.array->emplace_back();
        slot = &frame.array->back();
        break;
      }
      std::string_view name;
      if (!cursor.next_member_name(frame.first, at_end, name)) return false;
      if (at_end) {
        cursor.eat();
        frames.pop_back();
        continue;
      }
      if (!cursor.expect_colon()) return false;
      // A repeated name keeps the last value.
      Object& object = *frame.object;
      auto it = object.lower_bound(name);
      if (it != object.end() && it->first == name) {
        it->second = Value();
      } else {
        // The name may lie in the cursor's scratch buffer, which the next string overwrites, so
        // the key is copied before the member's value is read.
        it = object.emplace_hint(it, std::string(name), Value());
      }
      slot = &it->second;
      break;
    }
  }
}

}  // namespace internal

Result<Value> parse(std::string_view text) {
  Cursor cursor(text);
  // Starts as a success holding null, so that read_value can fill the value in place. On a fault
  // the Error replaces whatever part of the tree was built.
  Result<Value> result = Value();
  if (!internal::read_value(cursor, 0, result.value()) || !cursor.end()) {
    result = Error{cursor.fault_message()};
  }
  return result;
}

}  // namespace tarnwick::json
