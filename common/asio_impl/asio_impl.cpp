// The one translation unit that compiles Asio, its TLS layer and Beast; every other file
// includes their headers only (separate compilation keeps rebuilds short).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
