// libFuzzer's entry into a target of the host.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return sivrek::fuzz::FuzzOne(data, size);
}
