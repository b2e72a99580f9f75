// Beast's compiled parts (error categories, the HTTP parser's tables, SHA-1 and base64 of the
// WebSocket handshake, zlib for permessage-deflate), built once here; every unit that includes
// Beast is compiled with BOOST_BEAST_SEPARATE_COMPILATION (top-level CMakeLists.txt).
#include <boost/beast/src.hpp>
