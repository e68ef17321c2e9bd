// ravenquill-site: the product web site of the reference deployment.
//   ravenquill-site [--address 127.0.0.1] [--port 8081] [--version 1.65] [--bookmarks FILE]
// Serves the client's pages (manage, retrieve password, register, home, help, download, change
// log) in English or Chinese, the update answer at /client/update/, and the bookmarks lookup at
// /bookmarks/lookup, whose body is the file given (read again for every request).
// Prints "listening on ADDRESS:PORT" once it accepts connections, then one line per request.
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/program_options.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace po = boost::program_options;
using tcp = asio::ip::tcp;

namespace {

struct site_config_t {
  std::string version = "1.65";
  int update_delay_ms = 0;  // a slow site, for trying the client's patience
  std::string bookmarks_file;
};

// Guards std::cout so that every log line is written whole.
std::mutex g_out_mutex;

// '+' becomes a space and "%XY" with two hex digits becomes that byte; a '%' not followed by two
// hex digits is kept as is. Example: "a%2Fb+c" gives "a/b c", while "%zz" stays "%zz".
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&'; the key is everything before the first '=', and a piece without '=' gets an empty
// value. Empty pieces are skipped and a repeated key keeps its last value. Example:
// "l=zh&&u=a%20b&x" gives l=zh, u="a b", x="". An empty query yields an empty map.
std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // The <= lets the last piece after the final '&' be read; pos then passes the end and the loop
  // stops.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (!pair.empty()) out[percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

// Escapes the five HTML-special characters; it is applied to the query's user name and to the
// configured version before they enter a page.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

struct page_text_t {
  const char* en_title;
  const char* en_text;
  const char* zh_title;
  const char* zh_text;
};

// The pages by path; ${USER} and ${VERSION} are filled in (escaped).
const std::map<std::string, page_text_t>& pages() {
  // Built once on first use; the texts are string literals, so the pointers in page_text_t never
  // dangle.
  static const std::map<std::string, page_text_t> p = {
      {"/client/manage", {"Manage Bookmarks", "The bookmarks of ${USER}.", "管理书签", "${USER} 的书签。"}},
      {"/client/retrievepassword",
       {"Retrieve Password", "Enter your account name to receive a new password.", "找回密码",
        "请输入您的帐户名以获取新密码。"}},
      {"/client/register",
       {"Register", "Create a Ravenquill account to keep your bookmarks in step.", "注册",
        "创建 Ravenquill 帐户，让您的书签保持同步。"}},
      {"/client/home",
       {"Ravenquill", "Your bookmarks on every computer and in every browser.", "Ravenquill 主页",
        "您的书签，在每台电脑和每个浏览器中。"}},
      {"/client/help",
       {"Help", "Sign in with your account; your favourites are synchronized every five minutes.", "帮助",
        "使用您的帐户登录；您的收藏夹每五分钟同步一次。"}},
      {"/client/download",
       {"Download", "Download Ravenquill ${VERSION}.", "下载", "下载 Ravenquill ${VERSION}。"}},
      {"/client/update-changelog",
       {"Change Log", "What is new in Ravenquill ${VERSION}.", "更新日志", "Ravenquill ${VERSION} 的新功能。"}},
  };
  return p;
}

std::string fill_marker(std::string text, const std::string& marker, const std::string& value) {
  // The search resumes after the inserted value, so a value that itself contains the marker is not
  // expanded again and the loop ends.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

struct answer_t {
  http::status status = http::status::ok;
  std::string type = "text/html; charset=utf-8";
  std::string body;
};

answer_t not_found() {
  return {http::status::not_found, "text/html; charset=utf-8",
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Not Found</title></head><body><h1>Not "
          "Found</h1></body></html>\n"};
}

// Only the part before the first '?' is the path; without a '?' the whole target is the path and
// the query is empty.
answer_t answer(const std::string& target, const site_config_t& config) {
  const size_t q = target.find('?');
  std::string path = target.substr(0, q);
  const auto query = parse_query(q == std::string::npos ? std::string() : target.substr(q + 1));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path = "/client/home";

  if (path == "/client/update") {
    return {http::status::ok, "text/xml; charset=utf-8",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ravenquill><AutoUpdate><PackageVersion><Version>" +
                html_escape(config.version) + "</Version></PackageVersion></AutoUpdate></Ravenquill>\n"};
  }
  if (path == "/bookmarks/lookup") {
    // With no file configured, or one that cannot be opened, the lookup answers 404 like an
    // unknown path.
    if (config.bookmarks_file.empty()) return not_found();
    std::ifstream in(config.bookmarks_file, std::ios::binary);
    if (!in) return not_found();
    std::ostringstream body;
    body << in.rdbuf();
    std::string text = body.str();
    // A body starting with an XML declaration or a UTF-8 byte-order mark is labelled XML, anything
    // else HTML; compare() is safe on bodies shorter than the prefix.
    const bool xml = text.compare(0, 5, "<?xml") == 0 || text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    return {http::status::ok, xml ? "text/xml; charset=utf-8" : "text/html; charset=utf-8", std::move(text)};
  }
  const auto page = pages().find(path);
  if (page == pages().end()) return not_found();
  // "l" takes precedence over "lang"; only a value starting with "zh" or "ZH" selects Chinese, so
  // "Zh" or a missing value gives English.
  auto lang_it = query.find("l");
  if (lang_it == query.end()) lang_it = query.find("lang");
  const bool chinese = lang_it != query.end() && (lang_it->second.rfind("zh", 0) == 0 || lang_it->second.rfind("ZH", 0) == 0);
  // A missing "u" fills ${USER} with an empty string.
  const auto user = query.find("u");
  auto expand = [&](const char* text) {
    return fill_marker(fill_marker(text, "${USER}", html_escape(user == query.end() ? std::string() : user->second)), "${VERSION}",
                html_escape(config.version));
  };
  const page_text_t& t = page->second;
  // The title is expanded once and used both in the title element and in the heading.
  const std::string title = expand(chinese ? t.zh_title : t.en_title);
  return {http::status::ok, "text/html; charset=utf-8",
          std::string("<!DOCTYPE html>\n<html lang=\"") + (chinese ? "zh-CN" : "en") +
              "\"><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body><h1>" + title + "</h1><p>" +
              expand(chinese ? t.zh_text : t.en_text) + "</p></body></html>\n"};
}

// One connection: requests read and answered in turn, each read bounded in time and size.
class session : public std::enable_shared_from_this<session> {
public:
  // Holds the configuration by reference; it lives in main for as long as io.run() runs.
  session(tcp::socket socket, const site_config_t& config)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), config_(config) {}
  void start() { read(); }

private:
  void read() {
    // A fresh parser is needed for each request; buffer_ is kept, so bytes of a following request
    // that were already read are not lost.
    parser_.emplace();
    // A request over these limits ends the read with an error, which closes the connection.
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    // The 30-second deadline covers the whole read, so a client that sends slowly is cut off.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    // A timeout, an oversized request or the client closing all end the session here.
    if (ec) return close();
    const auto& req = parser_->get();
    answer_t a;
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      a = {http::status::method_not_allowed, "text/plain; charset=utf-8", "only GET and HEAD\n"};
    else
      a = answer(std::string(req.target()), config_);
    {
      std::lock_guard<std::mutex> g(g_out_mutex);
      std::cout << req.method_string() << " " << req.target() << " " << static_cast<unsigned>(a.status) << std::endl;
    }
    // The response uses the request's HTTP version and, below, mirrors its keep-alive wish.
    auto res = std::make_shared<http::response<http::string_body>>(a.status, req.version());
    res->set(http::field::server, "ravenquill-site");
    res->set(http::field::content_type, a.type);
    res->set(http::field::cache_control, "no-cache");
    res->keep_alive(req.keep_alive());
    res->body() = std::move(a.body);
    res->prepare_payload();
    // prepare_payload has already set Content-Length from the full body, so a HEAD answer reports
    // the same length as the GET without sending the body.
    if (req.method() == http::verb::head) res->body().clear();  // the length stays that of the GET
    // The delay applies only to "/client/update/" and "/client/update?..." targets; a bare
    // "/client/update" is answered at once.
    const bool update = std::string(req.target()).rfind("/client/update/", 0) == 0 ||
                        std::string(req.target()).rfind("/client/update?", 0) == 0;
    if (update && config_.update_delay_ms > 0) {
      timer_.expires_after(std::chrono::milliseconds(config_.update_delay_ms));
      // The timer's error is ignored and the answer is written anyway; capturing res keeps the
      // response alive while waiting.
      timer_.async_wait([self = shared_from_this(), res](beast::error_code) { self->write(res); });
      return;
    }
    write(res);
  }

  void write(std::shared_ptr<http::response<http::string_body>> res) {
    stream_.expires_after(std::chrono::seconds(30));
    // Capturing res keeps the response alive until async_write has finished with it.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      // After a write error or a response without keep-alive the connection is closed instead of
      // reading the next request.
      if (ec || !res->keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    // Only the sending side is shut down, with errors ignored; once no handler holds the session,
    // it and its socket are destroyed.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body>> parser_;
  const site_config_t& config_;
};

// Each accepted connection gets its own session, and accepting is re-armed at once; a failed
// accept is skipped, not fatal.
void accept(tcp::acceptor& acceptor, const site_config_t& config) {
  acceptor.async_accept([&acceptor, &config](beast::error_code ec, tcp::socket socket) {
    // Once the signal handler has closed the acceptor, the pending handler returns without
    // re-arming, which ends the accept loop.
    if (!acceptor.is_open()) return;
    if (!ec) std::make_shared<session>(std::move(socket), config)->start();
    accept(acceptor, config);
  });
}

}  // namespace

int main(int argc, char** argv) {
  site_config_t config;
  std::string address = "127.0.0.1";
  int port = 8081;
  po::options_description opts("ravenquill-site options");
  opts.add_options()("help", "this text")("address", po::value<std::string>(&address)->default_value(address),
                                          "listen address")(
      "port", po::value<int>(&port)->default_value(port), "TCP port (0 picks a free one)")(
      "version", po::value<std::string>(&config.version)->default_value(config.version),
      "the version the update answer offers")(
      "update-delay", po::value<int>(&config.update_delay_ms)->default_value(0),
      "milliseconds the update answer waits")("bookmarks", po::value<std::string>(&config.bookmarks_file),
                                               "file served as the bookmarks lookup");
  try {
    po::variables_map vm;
    // An unknown option or a bad value prints the message and the usage and exits with 2.
    po::store(po::parse_command_line(argc, argv, opts), vm);
    po::notify(vm);
    if (vm.count("help")) {
      std::cout << opts << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << opts << "\n";
    return 2;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "invalid --port\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    // An unparsable address throws here and is reported with exit code 1, like a failed bind.
    const tcp::endpoint ep(asio::ip::make_address(address), static_cast<uint16_t>(port));
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "cannot listen on " << address << ":" << port << ": " << e.what() << "\n";
    return 1;
  }
  {
    std::lock_guard<std::mutex> g(g_out_mutex);
    // The printed port is the one actually bound, so with --port 0 it shows the port the system
    // chose.
    std::cout << "listening on " << address << ":" << acceptor.local_endpoint().port() << std::endl;
  }
  // SIGINT or SIGTERM closes the acceptor and stops the loop, so main returns 0.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) {
    beast::error_code ec;
    acceptor.close(ec);
    io.stop();
  });
  accept(acceptor, config);
  // Every handler runs on this one thread.
  io.run();
  return 0;
}
