/*
 * Supplies JavaScript that sends a page's dialogs, notifications and new-window link clicks
 * through window.varnokDesktop. Each script is a function that runs at once and leaves the page as
 * it is when that object is missing, so the object has to exist before the script runs. The
 * scripts do not depend on one another.
 */
#include "services/page_scripts.h"

namespace varnok::services {

// Callers have to await confirm: the promise itself is truthy whatever the user picks. Both true
// and 'Ok' count as yes, any other answer as false. A missing message becomes empty text instead
// of the word "undefined".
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

// `permission` is a cached copy: it reads 'default' until the query at the end answers, and
// remember() keeps the old value when given an unknown state. The constructor returns before the
// service answers, so handlers set right after `new` still see 'show' or 'error'. The on-handlers
// are called by hand because a bare EventTarget does not know those properties.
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

// Handles left clicks on links that target _blank or are clicked with Ctrl or Shift. A text node
// has no closest(), so the search starts at its parent. preventDefault comes after the scheme
// test: a Ctrl click on a `tel:` link goes to the service, while one on an `ftp:` link keeps its
// default action.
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

} // namespace varnok::services
