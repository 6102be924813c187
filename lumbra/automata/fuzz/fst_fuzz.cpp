// Opens arbitrary bytes as a transducer and walks it every way a reader can.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumbra/automata/stream.h"

using namespace lumbra::automata;

namespace {

// Bounds the walk: a hostile but well-formed graph can hold exponentially many paths.
constexpr int MAX_STEPS = 20000;

template <class S>
void walk(S s) {
  for (int i = 0; i < MAX_STEPS && s.next(); ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  auto fst = Fst::from_vec(std::move(bytes));
  if (!fst.ok()) return 0;
  const Fst& f = *fst;
  std::vector<uint8_t> probe;
  for (size_t i = 0; i < 8 && i < size; ++i) {
    probe.push_back(data[i]);
    (void)f.get(probe);
  }
  walk(fst_range(f, KeyBound::unbounded(), KeyBound::unbounded()));
  walk(fst_range(f, KeyBound::unbounded(), KeyBound::unbounded(), AlwaysMatch{}, true));
  walk(fst_range(f, KeyBound::included(probe), KeyBound::unbounded()));
  walk(fst_range(f, KeyBound::excluded(probe), KeyBound::excluded(std::vector<uint8_t>{0xFF, 0xFF}), AlwaysMatch{},
                 true));
  return 0;
}
