#pragma once

#include <boost/asio.hpp>

/// The project spells Boost.Asio as `asio::`.
namespace asio = boost::asio;
