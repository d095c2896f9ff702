// Reads with UDP GRO on: the kernel may hand over a train of same-size datagrams from one
// sender as one read, with the size in a control message. Shared by the endpoint and the relay.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kv::net {

// Calls `f(desplazamiento, largo)` for each datagram in a read of `largo` bytes described by
// `h` (one call when the read holds a single datagram).
template <class F>
void por_datagrama(msghdr& h, std::size_t largo, F&& f) {
  std::size_t segmento = largo;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm))
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int v = 0;
      std::memcpy(&v, CMSG_DATA(cm), sizeof v);
      if (v > 0) segmento = std::size_t(v);
    }
  for (std::size_t off = 0; off < largo; off += segmento) f(off, std::min(segmento, largo - off));
}

}  // namespace kv::net
