// Settings: defaults, readers and writers, and the encryption of the password settings.
#include "database/database.hpp"

#include "database/detail.hpp"
#include "lib/log.hpp"
#include "lib/platform/files.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

namespace kolvarine::database {

// Values are text throughout, numbers included; get_int parses them on reading. init_db stores
// them as they stand, without going through encrypt_value, so a password setting must have an
// empty default here or it would lie in the file as plain text. The array size must follow the
// number of entries: a size too large leaves entries with an empty key at the end, which init_db
// would insert as well.
const std::array<SettingDefault, 30> DEFAULT_SETTINGS{{
    {"nazwa_miasta", "Miasto"},
    {"nazwa_klienta", "Straż Miejska"},
    {"app_url", "http://127.0.0.1:8018"},
    {"mapa_lat", "52.2297"},
    {"mapa_lon", "21.0122"},
    {"mapa_zoom", "13"},
    {"mapa_kafelki", "https://tile.openstreetmap.org/{z}/{x}/{y}.png"},
    {"zakresy_ip", "192.168.2.0/24, 192.168.9.0/24"},
    {"snmp_community", "public"},
    {"retencja_audytu_dni", "365"},
    {"godzina_backupu", "3"},
    {"max_mb_zdjecia", "20"},
    {"monitor_interwal_min", "0"},
    {"airos_login", ""},
    {"airos_haslo", ""},
    {"nvr_login", "admin"},
    {"nvr_haslo", ""},
    {"kamera_haslo", ""},
    {"prog_mcs", "5"},
    {"prog_sygnal_db", "15"},
    {"prog_lancuchy_db", "6"},
    {"prog_pamiec_proc", "10"},
    {"prog_czas_min", "5"},
    {"retencja_pomiarow_dni", "90"},
    {"smtp_host", ""},
    {"smtp_port", "587"},
    {"smtp_user", ""},
    {"smtp_haslo", ""},
    {"smtp_od", ""},
    {"alert_email", ""},
}};

// Decides both whether set_setting encrypts and whether decode_value decrypts, by exact,
// case-sensitive comparison. A key newly added to PASSWORD_KEYS keeps its old plain value readable
// until the next write encrypts it; a key taken out would have its encrypted text returned as it
// is.
bool is_password_key(std::string_view key) {
  for (std::string_view k : PASSWORD_KEYS) {
    if (k == key) return true;
  }
  return false;
}

namespace {

// Stored form of an encrypted value: "enc1:" + Base64(nonce(12) | ciphertext | tag(16)), AES-256-GCM
// with the settings key name as associated data, so a value cannot be moved to another key.
constexpr std::string_view kPrefix = "enc1:";
// These sizes are part of the stored format. Changing one makes the existing key file or the
// values already encrypted unreadable.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr const char* kKeyFileName = ".settings_key";

using Key = std::array<unsigned char, kKeyBytes>;

spdlog::logger& logger() { return kolvarine::log::get("kolvarine"); }

// Serialises creation of the key file within the process; never destroyed.
std::mutex& key_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Lies under BASE_DIR whatever database path a caller passes, so all databases share one key. A
// database moved without this file loses its encrypted passwords.
std::filesystem::path key_path() { return BASE_DIR() / kKeyFileName; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Missing and unusable are kept apart because only a missing file may be created. A new key in
// place of a damaged file would end every chance of reading the values encrypted before.
enum class KeyState { missing, unusable, ok };

// Reads the key file: 64 hexadecimal characters (a trailing line end tolerated).
KeyState read_key(Key& key) {
  std::error_code ec;
  auto p = key_path();
  // With an error code set, exists could not tell, for instance for lack of access. That counts as
  // unusable, so no new key is made.
  if (!std::filesystem::exists(p, ec)) return ec ? KeyState::unusable : KeyState::missing;
  std::ifstream in(p, std::ios::binary);
  if (!in) return KeyState::unusable;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() != 2 * kKeyBytes) return KeyState::unusable;
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // The bytes before a bad character are already in key by now, so callers may use it only when
    // the result is ok. A sound pair such as "a7" gives 10 * 16 + 7 = 167.
    if (hi < 0 || lo < 0) return KeyState::unusable;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return KeyState::ok;
}

// The key for writing: read, or created when the file is missing (exclusive create, owner-only
// permissions before the key is written). An existing unusable file is never overwritten.
Key key_for_writing() {
  // Held from the read to the creation; otherwise two threads could both find the file missing and
  // each go on with a key of its own.
  std::lock_guard<std::mutex> lock(key_mutex());
  Key key{};
  KeyState state = read_key(key);
  if (state == KeyState::ok) return key;
  if (state == KeyState::unusable) {
    throw std::runtime_error("the settings key file " + key_path().string() +
                             " is unusable; password settings cannot be stored");
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes for the settings key");
  }
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char b : key) {
    text += digits[b >> 4];
    text += digits[b & 0xf];
  }
  const auto p = key_path();
  // The key must be on disk before a value encrypted with it is stored, so failure ends in an
  // exception unless another process has written a sound key. read_key then replaces the random
  // bytes in key with those of the file.
  if (!platform::create_private_file(p, text)) {
    // Created meanwhile by another process: use it if it is sound.
    if (read_key(key) == KeyState::ok) return key;
    throw std::runtime_error("cannot create the settings key file " + p.string());
  }
  return key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Four characters for each started group of three bytes: 36 bytes give 4 * (38 / 3) = 48.
// EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
std::string base64_encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. A value of 37 bytes is 52 characters
  // ending in "==", decodes to 39, and is cut back by 2; otherwise decode_value would look for the
  // tag in the wrong place.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Builds nonce, ciphertext and tag in one buffer; GCM ciphertext is as long as the clear text. A
// password of 8 bytes takes 12 + 8 + 16 = 36 bytes, 48 characters in Base64 and 53 with the
// prefix. Every failure throws, so a password is never stored in clear instead.
std::string encrypt_value(std::string_view key_name, std::string_view clear) {
  Key key = key_for_writing();
  std::string out(kNonceBytes + clear.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A nonce must not repeat under the same key in GCM, so each write draws a new one, and the same
  // password gives a different text each time.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) throw std::runtime_error("no random bytes");
  CipherCtx c;
  int len = 0;
  // The order is fixed: the nonce length before the nonce, hence two init calls, then the key name
  // as associated data (null output), the text, and the tag only after the final call. The chain
  // stops at the first failure.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(key_name.data()),
                              static_cast<int>(key_name.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, nonce + kNonceBytes, &len,
                              reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, nonce + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                nonce + kNonceBytes + clear.size()) == 1;
  // Wiped before the result is tested, so that the exception path leaves no key in memory either.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw std::runtime_error("encryption of a password setting failed");
  return std::string(kPrefix) + base64_encode(out);
}

// The clear text of a stored value: plain values unchanged; an encrypted one decrypted, or ""
// with a warning naming only the settings key when it cannot be.
std::string decode_value(std::string_view key_name, const std::string& stored) {
  if (!is_password_key(key_name) || !std::string_view(stored).starts_with(kPrefix)) return stored;
  Key key{};
  KeyState state;
  {
    // Keeps the read from meeting a key file that another thread is just writing. A missing file
    // is not created here, since a new key could not decrypt an old value.
    std::lock_guard<std::mutex> lock(key_mutex());
    state = read_key(key);
  }
  auto raw = base64_decode(std::string_view(stored).substr(kPrefix.size()));
  std::string clear;
  // The shortest possible value is 28 bytes, nonce and tag around an empty text. The test also
  // keeps the subtraction for ct_len below from wrapping around.
  bool ok = state == KeyState::ok && raw && raw->size() >= kNonceBytes + kTagBytes;
  if (ok) {
    auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
    std::size_t ct_len = raw->size() - kNonceBytes - kTagBytes;
    clear.resize(ct_len);
    CipherCtx c;
    int len = 0;
    auto* out = reinterpret_cast<unsigned char*>(clear.data());
    // Until the final call has verified the tag, clear holds unverified bytes. A wrong key, a
    // changed value or another key name fails there.
    ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
         EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes) == 1 &&
         EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(key_name.data()),
                           static_cast<int>(key_name.size())) == 1 &&
         EVP_DecryptUpdate(c.ctx, out, &len, bytes + kNonceBytes, static_cast<int>(ct_len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                             bytes + kNonceBytes + ct_len) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    OPENSSL_cleanse(clear.data(), clear.size());
    logger().warn("Nie można odszyfrować ustawienia {}", key_name);
    return "";
  }
  return clear;
}

}  // namespace

// def is used only when the key has no row. A value stored as empty text, or a password that
// cannot be decrypted, comes back as "".
std::string get_setting(std::string_view key, std::string_view def, const std::string& path) {
  std::string k(key);
  auto stored = db(path, [&](Connection& conn) {
    return conn.query_one("SELECT wartosc FROM ustawienia WHERE klucz=?", {k});
  });
  if (!stored) return std::string(def);
  return decode_value(key, detail::text_of(column(*stored, 0)));
}

void set_setting(std::string_view key, std::string_view value, const std::string& path) {
  const std::string file = resolve_path(path);
  detail::check_no_open_write(file, "set_setting");
  // Encrypted before the block opens, so a failure with the key file leaves the old value in
  // place. An empty password stays empty text and needs no key.
  std::string stored =
      (is_password_key(key) && !value.empty()) ? encrypt_value(key, value) : std::string(value);
  db(file, [&](Connection& conn) {
    conn.execute(
        "INSERT INTO ustawienia(klucz, wartosc) VALUES(?,?) "
        "ON CONFLICT(klucz) DO UPDATE SET wartosc=excluded.wartosc",
        {std::string(key), stored});
  });
}

void set_setting(std::string_view key, std::int64_t value, const std::string& path) {
  set_setting(key, std::string_view(std::to_string(value)), path);
}

// Gives def for a missing, empty, malformed or out-of-range value. " 13 " gives 13 and "+5" gives
// 5, while "2.5" and "5x" give def.
std::int64_t get_int(std::string_view key, std::int64_t def, const std::string& path) {
  std::string text = get_setting(key, std::to_string(def), path);
  if (text.empty()) return def;
  std::string_view s(text);
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // from_chars accepts a minus but no plus, so the plus is taken off by hand; the next test keeps
  // "+-5" from passing as -5.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return def;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return value;
}

// The result holds the passwords in clear text, so it must not be logged or shown whole. Decoding
// runs after the block, when the rows are already read.
ojson all_settings(const std::string& path) {
  Rows rows = db(path, [](Connection& conn) { return conn.query("SELECT klucz, wartosc FROM ustawienia"); });
  ojson out = ojson::object();
  for (const Row& row : rows) {
    std::string key = detail::text_of(column(row, 0));
    out[key] = decode_value(key, detail::text_of(column(row, 1)));
  }
  return out;
}

}  // namespace kolvarine::database
