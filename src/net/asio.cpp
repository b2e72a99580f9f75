// Asio's compiled parts (sockets, the reactor, timers' services, TLS), built once here. Every
// unit that includes Asio is compiled with BOOST_ASIO_SEPARATE_COMPILATION (top-level
// CMakeLists.txt), so it declares them and links this library instead of compiling them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
