// Stands in for the desktop app's bridge in a browser: defines the script message handlers as the
// app's web view does, answers calls from a table, records calls and events, and emits events
// through the page's event function. Injected before the page's own script runs, with `config`
// filled in by the test runner from the bridge description.
(function (config) {
  const handlers = {};
  const fake = {
    calls: [],
    events: [],
    windowOps: [],
    answers: config.answers,
    held: {},
    emit(name, data) {
      window[config.eventFunction](name, data);
    },
    // Answers every held call of a method with the value.
    release(name, value) {
      for (const resolve of fake.held[name] || []) resolve(value);
      fake.held[name] = [];
    },
    callsOf(name) {
      return fake.calls.filter((c) => c.name === name).map((c) => c.args);
    },
  };

  function answer(name) {
    let a = fake.answers[name];
    if (a && a.$seq) a = a.$seq.length > 1 ? a.$seq.shift() : a.$seq[0];
    if (a && a.$hold) return new Promise((resolve) => (fake.held[name] = (fake.held[name] || []).concat(resolve)));
    if (a && a.$throw) return Promise.reject(new Error(a.$throw));
    return Promise.resolve(a === undefined ? null : JSON.parse(JSON.stringify(a)));
  }

  handlers[config.handlers.call] = {
    postMessage(message) {
      if (message && typeof message.window === 'string') {
        fake.windowOps.push(message.window);
        return Promise.resolve(message.window === 'isMaximised' ? false : null);
      }
      const name = config.methods[message && message.method];
      if (!name) return Promise.reject(new Error('unknown method'));
      fake.calls.push({ name, args: message.args });
      return answer(name);
    },
  };
  handlers[config.handlers.event] = {
    postMessage(message) {
      fake.events.push(message);
    },
  };

  window.webkit = { messageHandlers: handlers };
  window[config.flags.global] = config.flags.values;
  window[config.os.global] = config.os.value;
  window.__fake = fake;
})(__CONFIG__);
