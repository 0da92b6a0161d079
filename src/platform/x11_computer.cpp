// The agent's computer use on X11: screenshots by XGetImage of the root window, synthetic input
// through XTEST, the pointer from XQueryPointer. Every operation opens its own connection to the
// display and closes it at the end (Xlib connections are not shared between threads).
//
// Keys: letters and digits are pressed by physical key (the keycode whose XKB name is the key's
// US position), so shortcuts work in any layout; named keys and modifiers by keysym. Any other
// character, and all typed text, goes through spare keycodes (those with no keysym) that are
// mapped to the characters' keysyms for the step and cleared at its end. Clients look a key's
// keysym up when they handle its event, so a keycode is never remapped while an event for it may
// still be unread: each character of a step keeps its own keycode, and a remap or the clearing
// waits for the display to have delivered everything and gives clients a moment to read it.
#include "platform/computer_control.hpp"
#include "platform/computer_permissions.hpp"

#include "common/utf8.hpp"
#include "runtime/wait.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
// Xlib's Status macro (int) would hide velmo::Status; X calls below take their results as int.
#undef Status

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace velmo::platform {

namespace {

using namespace std::chrono_literals;

// Pauses that give programs time to react to synthetic events.
constexpr auto kClickSettle = 60ms;
constexpr auto kKeySettle = 20ms;
constexpr auto kReturnSettle = 30ms;
constexpr auto kComboGap = 60ms;
constexpr auto kDragGrab = 80ms;
constexpr auto kDragHold = 120ms;
constexpr auto kDragMove = 16ms;
constexpr int kDragMoves = 12;
// How long programs get to read the key events already delivered before their keycodes are
// mapped to other characters.
constexpr auto kRemapSettle = 100ms;
// Between typed characters: keeps a program that reads its keys slowly from falling far behind,
// so that the moment above is enough for it to catch up.
constexpr auto kTypePace = 8ms;

constexpr unsigned kLeftButton = 1;
constexpr unsigned kMiddleButton = 2;
constexpr unsigned kRightButton = 3;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;

// --- X errors -------------------------------------------------------------------------------

// Xlib reports a failed request to one process-wide handler, whose default ends the process. The
// handler installed here keeps the first error of this thread's own connection and hands every
// other display's errors to the handler that was there before.
XErrorHandler g_previous_handler = nullptr;
std::once_flag g_handler_once;
thread_local Display* t_display = nullptr;
thread_local int t_error_code = Success;

int keep_error(Display* display, XErrorEvent* event) {
  if (display != nullptr && display == t_display) {
    if (t_error_code == Success) t_error_code = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

std::string display_env() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

// One connection to the display, for one operation on one thread.
class XConnection {
 public:
  // Fails with the reason, which names the display.
  static Result<XConnection> open() {
    std::call_once(g_handler_once, [] { g_previous_handler = XSetErrorHandler(keep_error); });
    std::string name = display_env();
    if (name.empty()) return fail("переменная DISPLAY не задана, дисплея X11 нет");
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return fail(fmt::format("не открылся дисплей X11 «{}»", name));
    return XConnection(display, std::move(name));
  }

  XConnection(XConnection&& other) noexcept
      : m_display(std::exchange(other.m_display, nullptr)), m_name(std::move(other.m_name)) {}
  XConnection& operator=(XConnection&&) = delete;
  ~XConnection() {
    if (!m_display) return;
    XCloseDisplay(m_display);
    if (t_display == m_display) t_display = nullptr;
  }

  Display* display() const { return m_display; }
  const std::string& name() const { return m_name; }
  Window root() const { return DefaultRootWindow(m_display); }
  std::uint32_t width() const { return static_cast<std::uint32_t>(DisplayWidth(m_display, DefaultScreen(m_display))); }
  std::uint32_t height() const {
    return static_cast<std::uint32_t>(DisplayHeight(m_display, DefaultScreen(m_display)));
  }

  bool has_xtest() const {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor);
  }

  // Waits until the display has handled every request sent so far; then the first X error
  // among them, as its text.
  Status sync() {
    XSync(m_display, False);
    if (t_error_code == Success) return {};
    char text[160] = {};
    XGetErrorText(m_display, t_error_code, text, sizeof text - 1);
    t_error_code = Success;
    return fail(text);
  }

 private:
  XConnection(Display* display, std::string name) : m_display(display), m_name(std::move(name)) {
    t_display = display;
    t_error_code = Success;
  }

  Display* m_display;
  std::string m_name;
};

// A connection for input and the pointer: the display must answer XTEST.
Result<XConnection> open_input() {
  auto connection = XConnection::open();
  if (!connection) return fail(fmt::format("мышь и клавиатура недоступны: {}", connection.error()));
  if (!connection->has_xtest()) {
    return fail(fmt::format("мышь и клавиатура недоступны: у X-сервера «{}» нет расширения XTEST", connection->name()));
  }
  return connection;
}

struct PointerAt {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

Result<PointerAt> query_pointer(XConnection& connection) {
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(connection.display(), connection.root(), &root, &child, &root_x, &root_y, &window_x, &window_y,
                     &mask)) {
    return fail(fmt::format("не получилось: указатель не на экране дисплея «{}»", connection.name()));
  }
  return PointerAt{root_x, root_y};
}

bool user_moved(PointerAt at, PointerAt expected) {
  return std::abs(at.x - expected.x) > kPointerGuardSlack || std::abs(at.y - expected.y) > kPointerGuardSlack;
}

// The window that has the keyboard focus (None, PointerRoot or a window).
Window focused_window(XConnection& connection) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(connection.display(), &focus, &revert);
  return focus;
}

// --- screenshots ----------------------------------------------------------------------------

struct XImageFree {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, XImageFree>;

int mask_shift(unsigned long mask) { return mask ? std::countr_zero(mask) : 0; }

std::uint8_t mask_channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  unsigned long value = (pixel & mask) >> mask_shift(mask);
  unsigned long top = mask >> mask_shift(mask);
  return static_cast<std::uint8_t>(top == 255 ? value : value * 255 / top);
}

RgbImage to_rgb(XImage& image, const Visual& visual) {
  unsigned long red = image.red_mask ? image.red_mask : visual.red_mask;
  unsigned long green = image.green_mask ? image.green_mask : visual.green_mask;
  unsigned long blue = image.blue_mask ? image.blue_mask : visual.blue_mask;
  RgbImage out;
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  out.pixels.resize(std::size_t{out.width} * out.height * 3);
  std::uint8_t* to = out.pixels.data();
  bool common = image.bits_per_pixel == 32 && image.byte_order == LSBFirst && red == 0xff0000 && green == 0xff00 &&
                blue == 0xff;
  for (int y = 0; y < image.height; ++y) {
    if (common) {
      // The usual TrueColor layout: B, G, R, unused in each 32-bit pixel.
      const auto* from = reinterpret_cast<const std::uint8_t*>(image.data) + std::size_t(y) * image.bytes_per_line;
      for (int x = 0; x < image.width; ++x, from += 4) {
        *to++ = from[2];
        *to++ = from[1];
        *to++ = from[0];
      }
      continue;
    }
    for (int x = 0; x < image.width; ++x) {
      unsigned long pixel = XGetPixel(&image, x, y);
      *to++ = mask_channel(pixel, red);
      *to++ = mask_channel(pixel, green);
      *to++ = mask_channel(pixel, blue);
    }
  }
  return out;
}

Result<ImageHandle> grab_root(XConnection& connection, std::uint32_t width, std::uint32_t height) {
  XImage* image =
      XGetImage(connection.display(), connection.root(), 0, 0, width, height, AllPlanes, ZPixmap);
  Status synced = connection.sync();
  ImageHandle handle(image);
  if (!synced) return fail(synced.error());
  if (!handle) return fail("XGetImage не вернул картинку");
  return handle;
}

// --- keys -----------------------------------------------------------------------------------

// The XKB names of the US positions of letters and digits.
std::optional<std::array<char, 4>> us_key_name(char position) {
  static constexpr std::string_view kRows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr char kRowNames[] = {'E', 'D', 'C', 'B'};
  for (std::size_t row = 0; row < std::size(kRows); ++row) {
    std::size_t column = kRows[row].find(position);
    if (column == std::string_view::npos) continue;
    int number = static_cast<int>(column) + 1;
    return std::array<char, 4>{'A', kRowNames[row], static_cast<char>('0' + number / 10),
                               static_cast<char>('0' + number % 10)};
  }
  return std::nullopt;
}

KeySym named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::return_key: return XK_Return;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::forward_delete: return XK_Delete;
    case NamedKey::space: return XK_space;
    case NamedKey::up: return XK_Up;
    case NamedKey::down: return XK_Down;
    case NamedKey::left: return XK_Left;
    case NamedKey::right: return XK_Right;
    case NamedKey::home: return XK_Home;
    case NamedKey::end: return XK_End;
    case NamedKey::page_up: return XK_Prior;
    case NamedKey::page_down: return XK_Next;
    case NamedKey::caps_lock: return XK_Caps_Lock;
    default: return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::f1));
  }
}

// Command is pressed as Ctrl, Option as Alt.
KeySym modifier_keysym(Modifier modifier) {
  switch (modifier) {
    case Modifier::command:
    case Modifier::control: return XK_Control_L;
    case Modifier::option: return XK_Alt_L;
    case Modifier::shift: return XK_Shift_L;
  }
  return XK_Control_L;
}

// A character's keysym: Latin-1 characters are their own keysyms, the rest Unicode keysyms.
KeySym char_keysym(char32_t c) {
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

// The keyboard's keycodes: physical keys by XKB name, and the spare keycodes lent to characters.
class Keyboard {
 public:
  explicit Keyboard(XConnection& connection) : m_connection(connection) {
    XDisplayKeycodes(display(), &m_min_keycode, &m_max_keycode);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  ~Keyboard() {
    if (m_xkb) XkbFreeKeyboard(m_xkb, 0, True);
  }

  Result<KeyCode> keysym_keycode(KeySym keysym) {
    KeyCode keycode = XKeysymToKeycode(display(), keysym);
    if (keycode == 0) return fail(fmt::format("не получилось: на клавиатуре нет клавиши {}", keysym_name(keysym)));
    return keycode;
  }

  // The keycode at the US position of a letter or digit; the keycode of its keysym when the
  // keyboard has no key of that XKB name.
  Result<KeyCode> physical_keycode(char position) {
    if (auto name = us_key_name(position)) {
      if (KeyCode keycode = named_keycode(*name)) return keycode;
    }
    return keysym_keycode(static_cast<KeySym>(static_cast<unsigned char>(position)));
  }

  // Lends keycodes to the characters of `chars` that have none yet, in their order, as many as
  // there are free keycodes (when none is free, all are taken back first), then gives programs a
  // moment to load the new map before any of them is pressed. Fails when the keyboard has no
  // spare keycode at all.
  Status lend(std::span<const char32_t> chars, const std::stop_token& stop) {
    TRY(load_spare());
    if (m_spare.empty()) return fail("не получилось: у клавиатуры нет свободных кодов клавиш для ввода символов");
    auto unlent = [&](char32_t c) { return !m_lent.contains(c); };
    auto first = std::ranges::find_if(chars, unlent);
    if (first == chars.end()) return {};
    if (m_lent.size() == m_spare.size()) TRY(take_back(stop));
    for (auto c = first; c != chars.end() && m_lent.size() < m_spare.size(); ++c) {
      if (!unlent(*c)) continue;
      KeyCode keycode = m_spare[m_lent.size()];
      TRY(map_keycode(keycode, char_keysym(*c)));
      m_lent.emplace(*c, keycode);
    }
    if (!rt::sleep_for(kRemapSettle, stop)) return fail("не получилось: действие прервано");
    return {};
  }

  // The keycode lent to `c`, if any.
  std::optional<KeyCode> lent_keycode(char32_t c) const {
    auto lent = m_lent.find(c);
    if (lent == m_lent.end()) return std::nullopt;
    return lent->second;
  }

  // Clears every lent keycode, once programs have had time to read the keys typed with them.
  Status return_all(const std::stop_token& stop) {
    if (m_lent.empty()) return {};
    TRY(settle(stop));
    Status cleared;
    for (const auto& [c, keycode] : m_lent) {
      Status one = map_keycode(keycode, NoSymbol);
      if (cleared && !one) cleared = one;
    }
    m_lent.clear();
    return cleared;
  }

 private:
  Display* display() const { return m_connection.display(); }

  static std::string keysym_name(KeySym keysym) {
    const char* name = XKeysymToString(keysym);
    return name ? name : fmt::format("0x{:x}", keysym);
  }

  KeyCode named_keycode(const std::array<char, 4>& name) {
    if (!m_names_loaded) {
      m_names_loaded = true;
      m_xkb = XkbGetMap(display(), 0, XkbUseCoreKbd);
      if (m_xkb) XkbGetNames(display(), XkbKeyNamesMask | XkbKeyAliasesMask, m_xkb);
    }
    if (!m_xkb || !m_xkb->names || !m_xkb->names->keys) return 0;
    auto same = [&](const char* candidate) { return std::memcmp(candidate, name.data(), XkbKeyNameLength) == 0; };
    for (int keycode = m_xkb->min_key_code; keycode <= m_xkb->max_key_code; ++keycode) {
      if (same(m_xkb->names->keys[keycode].name)) return static_cast<KeyCode>(keycode);
    }
    // An alias such as <LatA> names the real key it stands for.
    for (int i = 0; m_xkb->names->key_aliases && i < m_xkb->names->num_key_aliases; ++i) {
      const XkbKeyAliasRec& alias = m_xkb->names->key_aliases[i];
      if (!same(alias.alias)) continue;
      for (int keycode = m_xkb->min_key_code; keycode <= m_xkb->max_key_code; ++keycode) {
        if (std::memcmp(m_xkb->names->keys[keycode].name, alias.real, XkbKeyNameLength) == 0) {
          return static_cast<KeyCode>(keycode);
        }
      }
    }
    return 0;
  }

  // Waits until the display has delivered every key typed so far and programs had a moment to
  // read them; a stop cuts the moment short (the keycodes are still cleared after it).
  Status settle(const std::stop_token& stop) {
    TRY(m_connection.sync());
    rt::sleep_for(kRemapSettle, stop);
    return {};
  }

  // Every lent keycode free for other characters, once the keys typed with them were read.
  Status take_back(const std::stop_token& stop) {
    TRY(settle(stop));
    m_lent.clear();
    return {};
  }

  // The keycodes that carry no keysym at all.
  Status load_spare() {
    if (m_spare_loaded) return {};
    m_spare_loaded = true;
    int count = m_max_keycode - m_min_keycode + 1;
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display(), static_cast<KeyCode>(m_min_keycode), count, &per_keycode);
    if (!map) return fail("не получилось: раскладка клавиатуры не прочиталась");
    m_per_keycode = per_keycode;
    for (int i = 0; i < count; ++i) {
      const KeySym* syms = map + std::size_t(i) * per_keycode;
      if (std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; })) {
        m_spare.push_back(static_cast<KeyCode>(m_min_keycode + i));
      }
    }
    XFree(map);
    // From the top: the low keycodes are the ones real keyboards use.
    std::reverse(m_spare.begin(), m_spare.end());
    return {};
  }

  // Every column (group and level) carries the keysym, so that neither Shift, Caps Lock nor the
  // active group changes what the key types. The display has handled it on return, so the
  // MappingNotify precedes any key event sent later.
  Status map_keycode(KeyCode keycode, KeySym keysym) {
    std::vector<KeySym> syms(static_cast<std::size_t>(std::max(m_per_keycode, 1)), keysym);
    XChangeKeyboardMapping(display(), keycode, static_cast<int>(syms.size()), syms.data(), 1);
    Status synced = m_connection.sync();
    if (!synced) return fail(fmt::format("не получилось: {}", synced.error()));
    return {};
  }

  XConnection& m_connection;
  int m_min_keycode = 8;
  int m_max_keycode = 255;
  bool m_names_loaded = false;
  XkbDescPtr m_xkb = nullptr;
  bool m_spare_loaded = false;
  int m_per_keycode = 0;
  std::vector<KeyCode> m_spare;
  std::map<char32_t, KeyCode> m_lent;
};

// --- input steps ----------------------------------------------------------------------------

std::int32_t to_display(double shot, std::uint32_t shot_side, std::uint32_t display_side) {
  if (display_side < 2) return 0;
  double scaled = std::round(shot / std::max<std::uint32_t>(shot_side, 1) * display_side);
  return static_cast<std::int32_t>(std::clamp(scaled, 0.0, double(display_side - 1)));
}

// Performs one step; whatever it pressed is released when it ends, failed or not.
class StepRunner {
 public:
  StepRunner(XConnection& connection, std::uint32_t shot_width, std::uint32_t shot_height, PointerAt pointer,
             std::stop_token stop)
      : m_connection(connection),
        m_keyboard(connection),
        m_shot_width(shot_width),
        m_shot_height(shot_height),
        m_pointer(pointer),
        m_stop(std::move(stop)) {}

  Status run(const InputStep& step) {
    Status done = std::visit([this](const auto& one) { return perform(one); }, step);
    Status released = release_all();
    Status cleared = m_keyboard.return_all(m_stop);
    if (!cleared) return cleared;
    if (!released) return released;
    return done;
  }

 private:
  Display* display() const { return m_connection.display(); }

  Status perform(const MoveStep& step) { return move_to(step.point); }

  Status perform(const ClickStep& step) {
    TRY(move_to(step.point));
    TRY(pause(kClickSettle));
    TRY(press_modifiers(step.modifiers));
    unsigned button = step.button == MouseButton::left     ? kLeftButton
                      : step.button == MouseButton::middle ? kMiddleButton
                                                           : kRightButton;
    for (int i = 0; i < step.clicks; ++i) {
      if (i > 0) TRY(still_ours());
      TRY(click(button));
      TRY(pause(kClickSettle));
    }
    return release_all();
  }

  Status perform(const DragStep& step) {
    TRY(move_to(step.start));
    TRY(pause(kDragGrab));
    TRY(press_button(kLeftButton));
    TRY(pause(kDragHold));
    for (int j = 1; j <= kDragMoves; ++j) {
      TRY(still_ours());
      double t = double(j) / kDragMoves;
      TRY(move_to({step.start.x + (step.end.x - step.start.x) * t, step.start.y + (step.end.y - step.start.y) * t}));
      TRY(pause(kDragMove));
    }
    TRY(pause(kDragHold));
    TRY(still_ours());
    return release_all();
  }

  Status perform(const TypeStep& step) {
    // The characters to type, a line feed standing for Return; a carriage return that ends a
    // line is dropped.
    std::vector<char32_t> chars;
    std::string_view text = step.text;
    for (std::size_t at = 0; at < text.size();) {
      auto c = utf8_decode(text, at);
      char32_t code_point = c ? c->code_point : U'\uFFFD';
      at += c ? c->length : 1;
      if (code_point == U'\r' && (at == text.size() || text[at] == '\n')) continue;
      chars.push_back(code_point);
    }
    std::vector<char32_t> typed;
    std::ranges::copy_if(chars, std::back_inserter(typed), [](char32_t c) { return c != U'\n'; });
    KeyCode return_key = TRY(m_keyboard.keysym_keycode(XK_Return));
    std::size_t typed_at = 0;
    m_focus = focused_window(m_connection);
    for (char32_t c : chars) {
      TRY(still_ours());
      if (c == U'\n') {
        TRY(tap(return_key));
        TRY(pause(kReturnSettle));
        // Return may close a dialog and so move the focus on purpose: the next keys follow it.
        m_focus = focused_window(m_connection);
        continue;
      }
      if (!m_keyboard.lent_keycode(c)) {
        TRY(m_keyboard.lend(std::span(typed).subspan(typed_at), m_stop));
        TRY(still_ours());
      }
      TRY(tap(*m_keyboard.lent_keycode(c)));
      ++typed_at;
      TRY(pause(kTypePace));
    }
    m_focus.reset();
    return {};
  }

  Status perform(const KeysStep& step) {
    for (std::size_t i = 0; i < step.combos.size(); ++i) {
      if (i > 0) TRY(pause(kComboGap));
      TRY(still_ours());
      const KeyCombo& combo = step.combos[i];
      TRY(press_modifiers(combo.modifiers));
      TRY(pause(kKeySettle));
      TRY(tap(TRY(key_keycode(combo.key))));
      TRY(pause(kKeySettle));
      TRY(release_all());
    }
    return {};
  }

  Status perform(const ScrollStep& step) {
    TRY(move_to(step.point));
    TRY(pause(kClickSettle));
    TRY(press_modifiers(step.modifiers));
    for (int i = 0; i < std::abs(step.vertical); ++i) {
      TRY(still_ours());
      TRY(click(step.vertical > 0 ? kWheelDown : kWheelUp));
    }
    for (int i = 0; i < std::abs(step.horizontal); ++i) {
      TRY(still_ours());
      TRY(click(step.horizontal > 0 ? kWheelRight : kWheelLeft));
    }
    return release_all();
  }

  Result<KeyCode> key_keycode(const Key& key) {
    if (auto* named = std::get_if<NamedKey>(&key)) return m_keyboard.keysym_keycode(named_keysym(*named));
    if (auto* modifier = std::get_if<Modifier>(&key)) return m_keyboard.keysym_keycode(modifier_keysym(*modifier));
    if (auto* physical = std::get_if<PhysicalKey>(&key)) return m_keyboard.physical_keycode(physical->position);
    char32_t c = std::get<TypedChar>(key).code_point;
    TRY(m_keyboard.lend(std::span(&c, 1), m_stop));
    return *m_keyboard.lent_keycode(c);
  }

  Status move_to(ShotPoint point) {
    int x = to_display(point.x, m_shot_width, m_connection.width());
    int y = to_display(point.y, m_shot_height, m_connection.height());
    TRY(sent(XTestFakeMotionEvent(display(), DefaultScreen(display()), x, y, CurrentTime)));
    m_pointer = TRY(query_pointer(m_connection));
    return {};
  }

  // Between the parts of a step: the user has taken over when the pointer left the place this
  // step put it, or, while text is typed, the keyboard focus went to another window. Nothing
  // more is pressed then.
  Status still_ours() {
    PointerAt at = TRY(query_pointer(m_connection));
    if (user_moved(at, m_pointer)) return fail(kUserMovedMouseText);
    if (m_focus && focused_window(m_connection) != *m_focus) return fail(kUserMovedMouseText);
    return {};
  }

  Status press_modifiers(const std::vector<Modifier>& modifiers) {
    for (Modifier modifier : modifiers) TRY(press_key(TRY(m_keyboard.keysym_keycode(modifier_keysym(modifier)))));
    return {};
  }

  // A key already held (cmd and ctrl are the same key here) is not pressed twice.
  Status press_key(KeyCode keycode) {
    if (std::ranges::find(m_held_keys, keycode) != m_held_keys.end()) return {};
    m_held_keys.push_back(keycode);
    return sent(XTestFakeKeyEvent(display(), keycode, True, CurrentTime));
  }

  Status tap(KeyCode keycode) {
    TRY(sent(XTestFakeKeyEvent(display(), keycode, True, CurrentTime)));
    return sent(XTestFakeKeyEvent(display(), keycode, False, CurrentTime));
  }

  Status press_button(unsigned button) {
    m_held_buttons.push_back(button);
    return sent(XTestFakeButtonEvent(display(), button, True, CurrentTime));
  }

  Status click(unsigned button) {
    TRY(sent(XTestFakeButtonEvent(display(), button, True, CurrentTime)));
    return sent(XTestFakeButtonEvent(display(), button, False, CurrentTime));
  }

  // Releases held buttons, then held keys in reverse order; every release is tried, and the
  // first failure is the result.
  Status release_all() {
    Status result;
    auto note = [&](Status one) {
      if (result && !one) result = std::move(one);
    };
    while (!m_held_buttons.empty()) {
      note(sent(XTestFakeButtonEvent(display(), m_held_buttons.back(), False, CurrentTime)));
      m_held_buttons.pop_back();
    }
    while (!m_held_keys.empty()) {
      note(sent(XTestFakeKeyEvent(display(), m_held_keys.back(), False, CurrentTime)));
      m_held_keys.pop_back();
    }
    return result;
  }

  // One event: queued by XTEST, then handled by the display before the next.
  Status sent(int queued) {
    if (!queued) return fail(fmt::format("не получилось: XTEST не принял событие для дисплея «{}»", m_connection.name()));
    Status synced = m_connection.sync();
    if (!synced) return fail(fmt::format("не получилось: {}", synced.error()));
    return {};
  }

  Status pause(std::chrono::milliseconds duration) {
    if (!rt::sleep_for(duration, m_stop)) return fail("не получилось: действие прервано");
    return {};
  }

  XConnection& m_connection;
  Keyboard m_keyboard;
  std::uint32_t m_shot_width;
  std::uint32_t m_shot_height;
  PointerAt m_pointer;                // where the pointer is as far as this step knows
  std::optional<Window> m_focus;      // the focus the typed text goes to, while text is typed
  std::stop_token m_stop;
  std::vector<KeyCode> m_held_keys;
  std::vector<unsigned> m_held_buttons;
};

class X11ComputerControl final : public ComputerControl {
 public:
  Result<RgbImage> take_screenshot() override {
    auto connection = XConnection::open();
    if (!connection) return fail(fmt::format("снимок экрана не запустился: {}", connection.error()));
    auto image = grab_root(*connection, connection->width(), connection->height());
    if (!image) {
      return fail(fmt::format("снимок экрана не получился: дисплей «{}»: {}", connection->name(), image.error()));
    }
    const Visual* visual = DefaultVisual(connection->display(), DefaultScreen(connection->display()));
    return to_rgb(**image, *visual);
  }

  Result<DisplayPoint> run_input_steps(const InputStep& step, std::uint32_t shot_width, std::uint32_t shot_height,
                                       const PointerGuard& guard, std::stop_token stop) override {
    XConnection connection = TRY(open_input());
    PointerAt before = TRY(query_pointer(connection));
    if (guard.known && user_moved(before, PointerAt{guard.x, guard.y})) return fail(kUserMovedMouseText);
    StepRunner runner(connection, shot_width, shot_height, before, std::move(stop));
    TRY(runner.run(step));
    PointerAt after = TRY(query_pointer(connection));
    return DisplayPoint{after.x, after.y};
  }

  Result<CursorPosition> read_cursor_position() override {
    XConnection connection = TRY(open_input());
    PointerAt at = TRY(query_pointer(connection));
    return CursorPosition{at.x, at.y, connection.width(), connection.height()};
  }
};

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

}  // namespace

std::unique_ptr<ComputerControl> make_x11_computer_control() { return std::make_unique<X11ComputerControl>(); }

ComputerStatus computer_status() {
  ComputerStatus status;
  auto connection = XConnection::open();
  if (!connection) return status;
  status.supported = !wayland_session();
  status.input = connection->has_xtest();
  status.screen = grab_root(*connection, 1, 1).has_value();
  return status;
}

Status computer_request(std::string_view kind) {
  if (kind == "input" || kind == "screen") return {};
  return fail(fmt::format("неизвестное разрешение «{}»", kind));
}

}  // namespace velmo::platform
