/*
 * Holds the page's side of the bridge as one JavaScript text, and the shell's readers for what
 * that script posts. In the page, call() joins token, body and command into one text;
 * parse_page_message cuts it apart again and decode_base64_body restores a byte body. The layout
 * of the message and the Base64 alphabet are therefore written down twice, in the script and in
 * the C++ below, and have to change together. Events go the other way: deliver() takes JSON text,
 * finds the handlers by event name and says whether there were any.
 */
#include "shell/page_scripts.h"

#include <cstdint>

namespace varnok::shell {

// Each script is a self-contained function, so one that fails cannot stop the others. They capture
// what they use while the document starts, before any page script runs, so a page that later
// replaces globals (JSON, Promise, Reflect) cannot break or redirect the interface.

std::string bridge_page_script() {
    // The audience and token globals must exist before the script runs; otherwise, or on an origin
    // not listed, the token stays empty and the message begins with its line break. emit('ready')
    // posts the token, a line break, a{"event":"ready"}, a line break and emit. listen() files its
    // handler only when the id has come back, and the function it gives out sends unlisten once,
    // however often it is called. deliver() copies the handlers into an array first, so one that
    // adds or removes listeners does not disturb the round. The script must not contain the
    // sequence that closes this raw string.
    return R"JS((function () {
  'use strict';
  var messageHandlers = window.webkit && window.webkit.messageHandlers;
  var handler = messageHandlers && messageHandlers.varnok;
  if (!handler || window.varnokDesktop) return;
  // The shell hands the secret only to the pages the access list names; the address is read here,
  // before any script of the page has run, and narrows that to the exact origin.
  var audience = typeof __varnokBridgeAudience === 'object' && __varnokBridgeAudience !== null
    ? __varnokBridgeAudience : null;
  function addressMayHoldToken() {
    if (!audience) return false;
    var here = window.location;
    if (here.protocol === 'varnok:') return audience.local === true;
    var origin = here.origin, origins = audience.origins;
    for (var i = 0; i < origins.length; i++)
      if (origins[i] === origin) return true;
    return false;
  }
  var token = typeof __varnokBridgeToken === 'string' && addressMayHoldToken() ? __varnokBridgeToken : '';
  audience = null;
  var post = handler.postMessage;
  var apply = Reflect.apply;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var promiseReject = Promise.reject;
  var promiseResolve = Promise.resolve;
  var then = Promise.prototype.then;
  var MapCtor = Map;
  var mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  var mapForEach = Map.prototype.forEach;
  var getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  var getPrototypeOf = Object.getPrototypeOf;
  var isView = ArrayBuffer.isView;
  var Uint8ArrayCtor = Uint8Array;
  var typedArrayProto = getPrototypeOf(Uint8Array.prototype);
  var typedArrayBuffer = getOwnPropertyDescriptor(typedArrayProto, 'buffer').get;
  var typedArrayOffset = getOwnPropertyDescriptor(typedArrayProto, 'byteOffset').get;
  var typedArrayLength = getOwnPropertyDescriptor(typedArrayProto, 'byteLength').get;
  var dataViewBuffer = getOwnPropertyDescriptor(DataView.prototype, 'buffer').get;
  var dataViewOffset = getOwnPropertyDescriptor(DataView.prototype, 'byteOffset').get;
  var dataViewLength = getOwnPropertyDescriptor(DataView.prototype, 'byteLength').get;
  var bufferLength = getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  var objectToString = Object.prototype.toString;
  var StringCtor = String;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var setTimeoutFn = window.setTimeout;

  // An ArrayBuffer (of this page or another), or nothing. The getter alone decides, but it throws for
  // anything else, and an ordinary call's arguments would pay for a thrown error each time: what does
  // not even call itself an ArrayBuffer is passed over first.
  function bufferSize(value) {
    if (typeof value !== 'object' || value === null || apply(objectToString, value, []) !== '[object ArrayBuffer]')
      return -1;
    try {
      return apply(bufferLength, value, []);
    } catch (error) {
      return -1;
    }
  }

  var base64Digits = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

  // The bytes of an ArrayBuffer, a typed array or a DataView, as Base64: a byte body crosses to the
  // shell as text. Only the built-ins captured above are called, never a page's replacement.
  function rawBody(value, size) {
    var bytes, length;
    if (size >= 0) {
      bytes = new Uint8ArrayCtor(value);
      length = size;
    } else {
      var buffer, offset;
      try {
        buffer = apply(typedArrayBuffer, value, []);
        offset = apply(typedArrayOffset, value, []);
        length = apply(typedArrayLength, value, []);
      } catch (error) {
        buffer = apply(dataViewBuffer, value, []);
        offset = apply(dataViewOffset, value, []);
        length = apply(dataViewLength, value, []);
      }
      bytes = new Uint8ArrayCtor(buffer, offset, length);
    }
    var digits = base64Digits, text = '', i = 0, n;
    for (; i + 2 < length; i += 3) {
      n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
      text += digits[n >> 18 & 63] + digits[n >> 12 & 63] + digits[n >> 6 & 63] + digits[n & 63];
    }
    if (i + 1 === length) {
      n = bytes[i] << 16;
      text += digits[n >> 18 & 63] + digits[n >> 12 & 63] + '==';
    } else if (i + 2 === length) {
      n = bytes[i] << 16 | bytes[i + 1] << 8;
      text += digits[n >> 18 & 63] + digits[n >> 12 & 63] + digits[n >> 6 & 63] + '=';
    }
    return text;
  }

  function onReply(reply) {
    var answer = parse(reply);
    if (answer.ok) return answer.value;
    throw answer.value;
  }

  function onPostFailure(error) {
    throw StringCtor(error && error.message ? error.message : error);
  }

  function call(command, args) {
    var name = StringCtor(command);
    // One text (see the shell's parse_page_message): token, the body's kind and body, then the command.
    var message;
    try {
      var size = bufferSize(args);
      var body;
      if (size >= 0 || isView(args)) {
        body = 'r' + rawBody(args, size);
      } else {
        var text = stringify(args === undefined ? {} : args);
        body = 'a' + (text === undefined ? 'null' : text);
      }
      message = token + '\n' + body + '\n' + name;
    } catch (error) {
      return apply(promiseReject, PromiseCtor, [StringCtor(error && error.message ? error.message : error)]);
    }
    return apply(then, apply(post, handler, [message]), [onReply, onPostFailure]);
  }

  // Handlers by event name, then by the listener id the shell gave out.
  var listeners = new MapCtor();

  function addListener(event, id, handlerFn) {
    var byId = apply(mapGet, listeners, [event]);
    if (!byId) {
      byId = new MapCtor();
      apply(mapSet, listeners, [event, byId]);
    }
    apply(mapSet, byId, [id, handlerFn]);
  }

  function removeListener(event, id) {
    var byId = apply(mapGet, listeners, [event]);
    if (byId) apply(mapDelete, byId, [id]);
  }

  // Says whether a listener took the event.
  function deliver(text) {
    var message = parse(text);
    var byId = apply(mapGet, listeners, [message.event]);
    if (!byId) return false;
    var handlers = [];
    apply(mapForEach, byId, [function (handlerFn) { handlers[handlers.length] = handlerFn; }]);
    for (var i = 0; i < handlers.length; i++) {
      try {
        handlers[i]({ event: message.event, payload: message.payload });
      } catch (error) {
        // One failing handler must not keep the event from the others.
        setTimeoutFn(function () { throw error; }, 0);
      }
    }
    return handlers.length > 0;
  }

  function invoke(command, args) {
    return call(command, args === undefined ? {} : args);
  }

  function listen(event, handlerFn) {
    event = StringCtor(event);
    if (typeof handlerFn !== 'function') return apply(promiseReject, PromiseCtor, ['the handler must be a function']);
    return apply(then, call('listen', { event: event }), [function (id) {
      addListener(event, id, handlerFn);
      var done = false;
      return function unlisten() {
        if (done) return apply(promiseResolve, PromiseCtor, []);
        done = true;
        removeListener(event, id);
        return apply(then, call('unlisten', { event: event, eventId: id }), [function () {}]);
      };
    }]);
  }

  function emit(event, payload) {
    return apply(then, call('emit', { event: StringCtor(event), payload: payload }), [function () {}]);
  }

  function emitTo(target, event, payload) {
    return apply(then, call('emit_to', { target: StringCtor(target), event: StringCtor(event), payload: payload }),
                 [function () {}]);
  }

  defineProperty(window, '__varnokDesktopDeliver', { value: deliver, writable: false, configurable: false,
                                                      enumerable: false });
  defineProperty(window, 'varnokDesktop', {
    value: freeze({ invoke: invoke, listen: listen, emit: emit, emitTo: emitTo }),
    writable: false, configurable: false, enumerable: true
  });
})();
)JS";
}

// Checks the shape alone: the token is not compared, the JSON not parsed and the Base64 not
// decoded here. The views in the result must not outlive the buffer behind `text`.
std::optional<PageMessage> parse_page_message(std::string_view text) {
    // A break at index 0 is accepted and gives an empty token, which is what the script sends from
    // a page that may not hold one.
    const auto token_end = text.find('\n');
    if (token_end == std::string_view::npos)
        return std::nullopt;
    const auto body_end = text.find('\n', token_end + 1);
    // Two breaks side by side leave no room for the kind. Past this test at least one character
    // stands between them, so the body's length below cannot wrap under zero.
    if (body_end == std::string_view::npos || body_end == token_end + 1)
        return std::nullopt;
    const char kind = text[token_end + 1];
    if (kind != 'a' && kind != 'r')
        return std::nullopt;
    PageMessage message;
    message.token = text.substr(0, token_end);
    message.raw = kind == 'r';
    // The 2 skips the line break and the kind. For a token T, the body a{} and the command listen,
    // the breaks are at 1 and 5, so the body starts at 3 and has 5 - 1 - 2 = 2 characters. A kind
    // with nothing after it gives an empty body.
    message.body = text.substr(token_end + 2, body_end - token_end - 2);
    // Later line breaks stay in the command. When the second break ends the text, the start equals
    // the size, which substr allows, and the command is empty.
    message.command = text.substr(body_end + 1);
    return message;
}

// Gathers six bits per character and puts out a byte whenever eight or more are waiting. Any
// refusal drops what was decoded so far, so a caller gets the whole body or nothing.
std::optional<std::string> decode_base64_body(std::string_view text) {
    // The values follow the order of base64Digits in the script: capitals from 0, small letters
    // from 26, digits from 52, so 'a' gives 26 and '9' gives 61. Everything else gives -1, '='
    // too, which is how a padding sign in the middle of the text is refused.
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    // Empty text passes and comes back as an empty string, not as nothing: a body of no bytes is
    // valid.
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    // Counts as far as three so that too much padding can be told from enough: "A===" gives 3 and
    // is refused, "AQ==" gives 2 and decodes to the single byte 1. The first test keeps the index
    // valid for empty text.
    while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (padding > 2)
        return std::nullopt;
    std::string bytes;
    // Exact without padding, at most two bytes too many with it: "AQI=" reserves 3 and yields 2.
    bytes.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const int value = digit(text[i]);
        if (value < 0)
            return std::nullopt;
        // Old bits are never cleared; they move up and fall off the top, which is well defined for
        // an unsigned type. At most twelve low bits matter at a time.
        group = (group << 6) | uint32_t(value);
        bits += 6;
        // For "AQI=" the values are 0, 16 and 8. After the second, 12 bits wait and 16 >> 4 gives
        // byte 1, with 4 bits left. After the third, group is 1032 and 10 bits wait; 1032 >> 2 is
        // 258, and the mask cuts off the bit already used, giving byte 2.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(char((group >> bits) & 0xFF));
        }
    }
    // With one padding sign two bits are left over here, with two signs four. They belong to no
    // byte and are dropped; the script's encoder fills them with zeros.
    return bytes;
}

} // namespace varnok::shell
