// Breaks a value's lock the one way the program can: an exception leaves a hand that holds it.
#pragma once

#include "core/locked.h"

namespace larkspool::core::test_support {

struct Poisoning {};

template <class T>
void poison(Locked<T>& value) {
  try {
    value.with([](T&) -> bool { throw Poisoning{}; });
  } catch (const Poisoning&) {
  }
}

}  // namespace larkspool::core::test_support
