/*
 * Composes a plain-text mail in memory and delivers it to an SMTP server through libcurl, one
 * blocking call and one connection per message. The input is checked before any network use; then
 * the envelope recipients are cut out of the same To text that also becomes the To header. Headers
 * and Base64 body form one string, which libcurl pulls through a read callback. The loopback guard
 * and the test redirections are installed on the handle before the transfer, and a failure at any
 * stage surfaces as SmtpError.
 */
#include "lib/net/smtp.hpp"

#include "lib/net/address.hpp"
#include "lib/net/curl_common.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kolvarine::net {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into the caller's text, so that text must outlive it. Blank-only input leaves
// early: substr would throw on a start of npos.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Bytes of UTF-8 text per encoded word: 39 bytes make 52 Base64 characters, a word of 64
// characters, so that even the first line ("Subject: " + word) stays within 76.
constexpr std::size_t kWordBytes = 39;

// The text as RFC 2047 B-words, split only before the first byte of a character.
std::vector<std::string> encoded_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kWordBytes);
    if (end < text.size()) {
      // A continuation byte at the cut means a character would be split, so the cut moves back to
      // its first byte. With a two-byte character at offsets 38 and 39, the cut goes from 39 to 38
      // and the whole character opens the next word.
      std::size_t cut = end;
      while (cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut > start) end = cut;  // else a broken sequence longer than a word: cut anywhere
    }
    words.push_back("=?utf-8?b?" + base64(text.substr(start, end - start)) + "?=");
    start = end;
  }
  return words;
}

// Each word goes on a continuation line, marked by its leading blank. Mail readers drop the blanks
// between adjacent encoded words, so the text joins up again without gaps.
std::string join_folded(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += "\r\n ";
    out += words[i];
  }
  return out;
}

// Yields at least one part, and empty parts are kept: "a,,b" gives three and "" gives one. Callers
// drop the empty ones.
std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = s.find(',', start);
    parts.push_back(
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// One From/To entry with a non-ASCII display name encoded; the address stays as it is.
std::string address_entry(std::string_view entry) {
  const auto lt = entry.find('<');
  if (lt == std::string_view::npos) return std::string(trim(entry));
  std::string_view name = trim(entry.substr(0, lt));
  const std::string_view addr = trim(entry.substr(lt));
  if (ascii(name)) return name.empty() ? std::string(addr) : std::string(name) + " " + std::string(addr);
  // The quotes are header syntax, not part of the name; encoded along with it they would be
  // displayed.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return join_folded(encoded_words(name)) + " " + std::string(addr);
}

// An all-ASCII value passes through untouched; otherwise the list is rebuilt with one entry per
// line and empty entries left out.
std::string address_header(std::string_view value) {
  if (ascii(value)) return std::string(value);
  std::string out;
  for (const auto part : split_commas(value)) {
    if (trim(part).empty()) continue;
    if (!out.empty()) out += ",\r\n ";
    out += address_entry(part);
  }
  return out;
}

// The body with every line break as CRLF.
std::string crlf(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Looks at the previous input byte, so an existing CRLF is not doubled: "a\nb\r\nc" becomes
    // "a\r\nb\r\nc".
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) out += '\r';
    out += body[i];
  }
  return out;
}

bool has_control(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there. A line
  // break let through here could start a header line of its own.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// offset never passes data.size(), which keeps the subtraction in on_read from wrapping.
struct Upload {
  std::string data;
  std::size_t offset = 0;
};

// Hands out the next piece, as much as the buffer takes. Once all is sent it returns 0, which
// libcurl reads as the end of the data.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t len = std::min(size * n, u->data.size() - u->offset);
  std::memcpy(buffer, u->data.data() + u->offset, len);
  u->offset += len;
  return len;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string mail_address(std::string_view entry) {
  const auto lt = entry.find('<');
  if (lt != std::string_view::npos) {
    const auto gt = entry.find('>', lt);
    if (gt != std::string_view::npos) return std::string(trim(entry.substr(lt + 1, gt - lt - 1)));
  }
  return std::string(trim(entry));
}

std::vector<std::string> mail_recipients(std::string_view to) {
  std::vector<std::string> out;
  for (const auto part : split_commas(to)) {
    std::string a = mail_address(part);
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

// Relies on the caller having refused line breaks in from, to and subject, since they are written
// into header lines here.
std::string mail_text(const MailMessage& m) {
  std::string out;
  out += "From: " + address_header(m.from) + "\r\n";
  out += "To: " + address_header(m.to) + "\r\n";
  out += "Subject: " + (ascii(m.subject) ? m.subject : join_folded(encoded_words(m.subject))) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  // Line breaks are normalised before encoding, because afterwards they are hidden inside the
  // Base64 text.
  const std::string b = base64(crlf(m.body));
  // 76 characters is the MIME limit for an encoded line. An empty body adds no lines, and the
  // message ends after the blank line.
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

void send_mail(const SmtpOptions& o, const MailMessage& m) {
  if (o.host.empty()) throw SmtpError("nie ustawiono serwera SMTP");
  if (o.port < 1 || o.port > 65535) throw SmtpError("niepoprawny port SMTP: " + std::to_string(o.port));
  if (!is_url_host(o.host)) throw SmtpError("niepoprawna nazwa serwera SMTP");
  if (has_control(m.from) || has_control(m.to) || has_control(m.subject))
    throw SmtpError("znak końca wiersza w nadawcy, odbiorcy lub temacie wiadomości");
  // Port 25 is run without TLS below, so a login there would send the password in the clear.
  if (!o.user.empty() && o.port == 25)
    throw SmtpError(
        "port 25 nie ma szyfrowania: logowanie do serwera SMTP wymaga STARTTLS (np. port 587) lub portu 465");
  const std::vector<std::string> rcpts = mail_recipients(m.to);
  if (rcpts.empty()) throw SmtpError("brak adresu odbiorcy");

  detail::curl_global();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw SmtpError("cannot create an SMTP handle");
  CURL* h = easy.get();
  // libcurl keeps pointers to the guard and the redirection list, so both must live until the
  // transfer is over.
  detail::CurlGuard guard;
  std::unique_ptr<curl_slist, SlistFree> connect_to(detail::apply_common(h, &guard));

  // The port alone picks the TLS mode: 465 speaks TLS from the first byte, 25 stays plain, others
  // use STARTTLS.
  const bool implicit_tls = o.port == 465;
  const std::string url =
      std::string(implicit_tls ? "smtps://" : "smtp://") + o.host + ":" + std::to_string(o.port);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // At least 1 second here and in the limits below: libcurl takes 0 as its long default for
  // connecting, and as no limit for the low-speed time.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(std::max<long long>(1, o.connect_timeout.count())));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(std::max<long long>(1, o.response_timeout.count())));
  // Less than 1 byte per second on average for stall_timeout aborts the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, o.stall_timeout.count())));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  if (o.port == 25) {
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  } else if (!implicit_tls) {
    // With a login, encryption is mandatory and its refusal fails the transfer; without one, a
    // server lacking STARTTLS still gets the mail in plain.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(o.user.empty() ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  }
  if (!o.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, o.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, o.password.c_str());
  }
  const std::string from = "<" + mail_address(m.from) + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, SlistFree> rcpt_list;
  for (const auto& r : rcpts) {
    // On failure append returns null and leaves the old list intact, still owned by rcpt_list and
    // freed by the throw.
    curl_slist* n = curl_slist_append(rcpt_list.get(), ("<" + r + ">").c_str());
    if (!n) throw SmtpError("out of memory");
    // From the second recipient on, n is the same head rcpt_list already holds; reset without
    // release would free the list just extended.
    rcpt_list.release();
    rcpt_list.reset(n);
  }
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt_list.get());
  Upload upload{mail_text(m)};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return;
  // Checked before the general errors, since libcurl itself would report only a failed lookup or
  // connection.
  if (guard.guarded) throw SmtpError("destination refused by the loopback guard: " + o.host);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_USE_SSL_FAILED && !o.user.empty())
    throw SmtpError(
        "serwer SMTP nie zgodził się na szyfrowanie (STARTTLS), a logowanie bez szyfrowania jest wyłączone");
  // errbuf starts zeroed, so an empty one means libcurl left no detail and the generic text for
  // the code is used. The reply code stays 0 when the server sent none.
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (code > 0) text += " (odpowiedź serwera " + std::to_string(code) + ")";
  throw SmtpError(text);
}

}  // namespace kolvarine::net
