#include "qel/app/main.hpp"

namespace qel::app {

int Main() { return 0; }

}  // namespace qel::app
