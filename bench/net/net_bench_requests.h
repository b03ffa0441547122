// The request bytes that the wire layer's benchmarks and their references share.
#pragma once

#include <string>

namespace tessaran {

// About 400 bytes: what a paired phone sends to start a stream.
inline const std::string kAuthorisedRequest =
    "POST /v1/simulators/4F2A9C1E-8B3D-4E5F-A6B7-C8D9E0F1A2B3/sessions HTTP/1.1\r\n"
    "Host: 192.168.1.20:4280\r\n"
    "Authorization: Bearer q7Xf3kLm9Pz2Rt8Wv4Yb6Nc1Hd5Js0Ga-_QeUiOpAs\r\n"
    "Content-Type: application/json\r\n"
    "Accept: application/json\r\n"
    "User-Agent: Tessaran/1.4 (iPhone; iOS 18.2)\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "X-Request-ID: 5b1f3c2e-9a7d-4c1b-8e6f-2d3a4b5c6d7e\r\n"
    "Content-Length: 2\r\n"
    "\r\n"
    "{}";

}  // namespace tessaran
