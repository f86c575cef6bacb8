#pragma once
// Put in front of every source of this folder by the build, and by nothing else. The codec
// does no I/O, so nothing it includes may bring in the event loop: any header that does
// (directly or through another) fails the build here, at the line that names the library, with
// the chain of includes that led to it.
#pragma GCC poison asio
