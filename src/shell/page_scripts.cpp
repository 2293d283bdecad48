#include "shell/page_scripts.h"

namespace varnok::shell {

// Each script is a self-contained function, so one that fails cannot stop the others. They capture
// what they use while the document starts, before any page script runs, so a page that later
// replaces globals (JSON, Promise, Reflect) cannot break or redirect the interface.

std::string bridge_page_script() {
    return R"JS((function () {
  'use strict';
  var messageHandlers = window.webkit && window.webkit.messageHandlers;
  var handler = messageHandlers && messageHandlers.varnok;
  if (!handler || window.varnokDesktop) return;
  var token = typeof __varnokBridgeToken === 'string' ? __varnokBridgeToken : '';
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
  var mapValues = Map.prototype.values;
  var ArrayFrom = Array.from;
  var ArrayBufferCtor = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var Uint8ArrayCtor = Uint8Array;
  var sliceBytes = Uint8Array.prototype.slice;
  var StringCtor = String;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var setTimeoutFn = window.setTimeout;

  function rawBody(value) {
    if (value instanceof ArrayBufferCtor) return apply(sliceBytes, new Uint8ArrayCtor(value), []).buffer;
    var bytes = new Uint8ArrayCtor(value.buffer, value.byteOffset, value.byteLength);
    return apply(sliceBytes, bytes, []).buffer;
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
    var message = { token: token, command: StringCtor(command) };
    try {
      if (args instanceof ArrayBufferCtor || isView(args)) {
        message.raw = rawBody(args);
      } else {
        var text = stringify(args === undefined ? {} : args);
        message.args = text === undefined ? 'null' : text;
      }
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

  function deliver(text) {
    var message = parse(text);
    var byId = apply(mapGet, listeners, [message.event]);
    if (!byId) return;
    var handlers = ArrayFrom(apply(mapValues, byId, []));
    for (var i = 0; i < handlers.length; i++) {
      try {
        handlers[i]({ event: message.event, payload: message.payload });
      } catch (error) {
        // One failing handler must not keep the event from the others.
        setTimeoutFn(function () { throw error; }, 0);
      }
    }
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

std::string dialog_page_script() {
    return R"JS((function () {
  'use strict';
  var api = window.varnokDesktop;
  if (!api) return;
  function text(value) { return value === undefined ? '' : String(value); }
  // Both become asynchronous: they answer with the service's promise.
  window.alert = function alert(message) {
    return api.invoke('dialog.message', { message: text(message), kind: 'info' });
  };
  window.confirm = function confirm(message) {
    return api.invoke('dialog.message', { message: text(message), kind: 'info', buttons: 'OkCancel' })
      .then(function (answer) { return answer === true || answer === 'Ok'; });
  };
})();
)JS";
}

std::string notification_page_script() {
    return R"JS((function () {
  'use strict';
  var api = window.varnokDesktop;
  if (!api) return;
  var permission = 'default';
  function remember(state) {
    if (state === 'granted' || state === 'denied' || state === 'default') permission = state;
    return permission;
  }

  function Notification(title, options) {
    if (!(this instanceof Notification)) throw new TypeError("Failed to construct 'Notification'");
    var target = new EventTarget();
    var self = this;
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? '' : String(options.body);
    this.icon = options.icon === undefined ? '' : String(options.icon);
    this.tag = options.tag === undefined ? '' : String(options.tag);
    this.data = options.data === undefined ? null : options.data;
    this.onclick = this.onshow = this.onerror = this.onclose = null;
    this.addEventListener = target.addEventListener.bind(target);
    this.removeEventListener = target.removeEventListener.bind(target);
    this.dispatchEvent = target.dispatchEvent.bind(target);
    this.close = function () {};
    var request = { title: this.title };
    if (this.body) request.body = this.body;
    if (this.icon) request.icon = this.icon;
    api.invoke('notification.notify', { options: request }).then(function () {
      var event = new Event('show');
      if (typeof self.onshow === 'function') self.onshow(event);
      target.dispatchEvent(event);
    }, function (reason) {
      // As a browser does when a notification may not be shown.
      var event = new Event('error');
      event.reason = reason;
      if (typeof self.onerror === 'function') self.onerror(event);
      target.dispatchEvent(event);
    });
  }
  Object.defineProperty(Notification, 'permission', { get: function () { return permission; }, enumerable: true });
  Notification.maxActions = 0;
  Notification.requestPermission = function requestPermission(callback) {
    return api.invoke('notification.request_permission').then(function (state) {
      state = remember(state);
      if (typeof callback === 'function') callback(state);
      return state;
    });
  };
  window.Notification = Notification;

  api.invoke('notification.permission_state').then(remember, function () {});
})();
)JS";
}

std::string opener_page_script() {
    return R"JS((function () {
  'use strict';
  var api = window.varnokDesktop;
  if (!api) return;
  var schemes = { 'http:': true, 'https:': true, 'mailto:': true, 'tel:': true };
  // On the window in the bubbling phase: the page's own handlers have had their say.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    var link = node && node.closest ? node.closest('a[href]') : null;
    if (!link) return;
    var target = link.getAttribute('target');
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.getAttribute('href'), document.baseURI);
    } catch (error) {
      return;
    }
    if (!schemes[url.protocol]) return;
    event.preventDefault();
    api.invoke('opener.open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";
}

} // namespace varnok::shell
