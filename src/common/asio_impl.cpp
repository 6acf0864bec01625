// The run-time library's compiled part, built once for the whole program.
// Where its reactor keeps its per-socket records is decided first.
#include "common/asio_reactor_records.hpp"

#include <asio/impl/src.hpp>
