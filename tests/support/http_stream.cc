#include "support/http_stream.h"

#include <vector>

namespace quillon::testing {

Result<std::string> readToEnd(HttpStream& stream, size_t piece) {
  std::string all;
  std::vector<char> buffer(piece);
  for (;;) {
    Result<size_t> n = stream.read(buffer.data(), buffer.size());
    if (!n.ok()) return n.status();
    if (*n == 0) return all;
    all.append(buffer.data(), *n);
  }
}

}  // namespace quillon::testing
