// Boost.URL is compiled into the agent from its headers (no separate library to link).
#include <boost/url/src.hpp>
