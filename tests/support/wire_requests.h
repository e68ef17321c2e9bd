#pragma once
// Requests and replies built and read by hand, beside the client's own code: sealed request
// payloads and frames, a reply's fields, one request over TCP, and small bookmark trees.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rq_test {

struct request_fields {
  std::string op = "Update";  // "Update" or "Commit"
  std::string username;
  std::string password;
  std::string client_version = "0";
  std::string client_type = "FIREFOX";
  bool overwrite = false;
  long long baseline = 0;
  std::string tree;
};

// The sealed payload (envelope, gzip, encryption) of a request, built with the XML wrapper.
std::vector<char> make_request(const request_fields& f);
// A request frame around a payload (value 0, empty tag).
std::vector<char> make_frame(const std::vector<char>& payload);

// What a reply says.
struct parsed_reply {
  bool readable = false;
  std::string status;       // Response "result"
  std::string element;      // "", "Update" or "Commit"
  std::string commit_result;
  long long version = -1;
  std::string date;
  std::string submit_client_type;
  std::string tree;
};
parsed_reply read_reply(std::vector<char> payload);

// A small valid tree holding one bookmark per title.
std::string make_tree(const std::vector<std::string>& titles);
// A valid tree of about the given size in bytes.
std::string make_large_tree(size_t bytes, const std::string& salt);

// Connects to 127.0.0.1:port, sends bytes, reads until the peer closes or the time-out passes.
// closed tells whether the peer closed the connection within the time.
std::vector<char> tcp_exchange(uint16_t port, const std::vector<char>& bytes, std::chrono::milliseconds timeout,
                               bool& closed);
// One request frame to 127.0.0.1:port and the payload of its reply frame; empty on any failure.
// from: the client's own loopback address (127.0.0.0/8), as distinct clients have distinct ones.
std::vector<char> round_trip(uint16_t port, const std::vector<char>& frame, const std::string& from = std::string());

// Payload of a reply frame; empty when the bytes are not one whole frame.
std::vector<char> reply_payload(const std::vector<char>& frame);

}  // namespace rq_test
