// Drives the system's headless Chromium for the page checks, over the DevTools protocol on the pipe
// that --remote-debugging-pipe opens: the browser reads commands from its descriptor 3 and writes
// answers and events to its descriptor 4, one JSON message per NUL-terminated record.
//
// It uses Node's own library only, so it runs on every Node from 18 (Debian 12's) on and needs no
// package whose releases must keep pace with the browser's: the methods it calls (Target, Page,
// Runtime, Input) are the protocol's stable core. The page-side helpers mirror what a person does:
// a click is a mouse press at the element's centre, filling a field is typing into it.
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

// How long one step (a load, a wait for the page, a command) may take before the check fails. It
// bounds failures only: a step that succeeds goes on as soon as it has.
const kPatience = 120000;

// Races `promise` against the patience; `what` names the step in the error.
function within(promise, what) {
  promise.catch(() => {});
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited ${kPatience / 1000} s for ${what}`)), kPatience);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// Runs in the page, where every function given to a Page can call it: whether an element shows,
// that is has a box and is not made invisible.
function visible(element) {
  if (!element || getComputedStyle(element).visibility === "hidden") return false;
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
}

class Connection {
  constructor(commands, messages, describeExit) {
    this.commands = commands;
    this.describeExit = describeExit;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    this.received = Buffer.alloc(0);
    this.closed = null;
    messages.on("data", (chunk) => this.receive(chunk));
    messages.on("close", () => this.close(new Error(`the browser closed its protocol pipe${this.describeExit()}`)));
    commands.on("error", () => {});
  }

  receive(chunk) {
    this.received = Buffer.concat([this.received, chunk]);
    for (let end = this.received.indexOf(0); end >= 0; end = this.received.indexOf(0)) {
      const message = JSON.parse(this.received.subarray(0, end).toString("utf8"));
      this.received = this.received.subarray(end + 1);
      if (message.id === undefined) {
        for (const listener of [...this.listeners]) listener(message);
        continue;
      }
      const waiting = this.pending.get(message.id);
      if (!waiting) continue;
      this.pending.delete(message.id);
      if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
      else waiting.resolve(message.result);
    }
  }

  close(error) {
    if (this.closed) return;
    this.closed = error;
    for (const waiting of this.pending.values()) waiting.reject(error);
    this.pending.clear();
  }

  // The answer to a command; `what` names it if it takes longer than the patience.
  send(method, params = {}, sessionId = undefined, what = `an answer to ${method}`) {
    if (this.closed) return Promise.reject(this.closed);
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => this.pending.set(id, { method, resolve, reject }));
    this.commands.write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    return within(answer, what);
  }

  // Calls `handler` with the params of every event `method` of the session; returns the unsubscriber.
  on(method, sessionId, handler) {
    const listener = (message) => {
      if (message.method === method && message.sessionId === sessionId) handler(message.params);
    };
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

class Page {
  constructor(connection, sessionId) {
    this.connection = connection;
    this.sessionId = sessionId;
    // The uncaught exceptions of the page's scripts, in order.
    this.errors = [];
    // The URL of every request the page sent, in order.
    this.requests = [];
    // Every request the page sent: {url, method, body} (body: the text sent, "" for none).
    this.sent = [];
    // What the page logged as an error: console.error calls and the browser's own error entries
    // (a refused connection, an answer with an error status), each as "url: text".
    this.consoleErrors = [];
    connection.on("Runtime.exceptionThrown", sessionId, ({ exceptionDetails }) =>
      this.errors.push(exceptionDetails.exception?.description || exceptionDetails.text));
    connection.on("Network.requestWillBeSent", sessionId, ({ request }) => {
      this.requests.push(request.url);
      const body = request.postData ?? (request.postDataEntries || []).map((e) => Buffer.from(e.bytes || "", "base64").toString("utf8")).join("");
      this.sent.push({ url: request.url, method: request.method, body });
    });
    connection.on("Runtime.consoleAPICalled", sessionId, ({ type, args }) => {
      if (type === "error") this.consoleErrors.push("console: " + args.map((a) => a.value ?? a.description ?? "").join(" "));
    });
    connection.on("Log.entryAdded", sessionId, ({ entry }) => {
      if (entry.level === "error") this.consoleErrors.push((entry.url || "") + ": " + entry.text);
    });
  }

  // Runs `source` in every document this page opens from now on, before the document's own scripts.
  addInitScript(source) {
    return this.send("Page.addScriptToEvaluateOnNewDocument", { source });
  }

  send(method, params, what = undefined) {
    return this.connection.send(method, params, this.sessionId, what);
  }

  // Runs `action` (a click that submits a form, say) and returns once the document it opens has
  // loaded.
  async afterLoad(what, action) {
    let done;
    const load = new Promise((resolve) => (done = resolve));
    const unsubscribe = this.connection.on("Page.lifecycleEvent", this.sessionId, (event) => {
      if (event.name === "load") done();
    });
    try {
      await action();
      await within(load, `load after ${what}`);
    } finally {
      unsubscribe();
    }
  }

  // The content-policy violations the current document reported, as "directive blocked-URI".
  policyViolations() {
    return this.evaluate(() => window.__policyViolations || []);
  }

  // Lays the page out as a window `width` CSS pixels wide.
  setWidth(width) {
    return this.send("Emulation.setDeviceMetricsOverride", { width, height: 900, deviceScaleFactor: 1, mobile: false });
  }

  // Opens `url` and returns once the page and what it loads have loaded.
  async goto(url) {
    const loaded = new Set();
    let loaderId = null;
    let done;
    const load = new Promise((resolve) => (done = resolve));
    const unsubscribe = this.connection.on("Page.lifecycleEvent", this.sessionId, (event) => {
      if (event.name !== "load") return;
      loaded.add(event.loaderId);
      if (event.loaderId === loaderId) done();
    });
    try {
      const answer = await this.send("Page.navigate", { url });
      if (answer.errorText) throw new Error(`cannot open ${url}: ${answer.errorText}`);
      loaderId = answer.loaderId;
      if (loaded.has(loaderId)) done();
      await within(load, `load of ${url}`);
    } finally {
      unsubscribe();
    }
  }

  // The value of `fn(...args)` in the page (awaited if it is a promise); `fn` and `args` cross as
  // source text and JSON.
  evaluate(fn, ...args) {
    return this.evaluateFor("the page to evaluate a function", fn, args);
  }

  async evaluateFor(what, fn, args) {
    const answer = await this.send("Runtime.evaluate", {
      expression: `((visible) => (${fn})(...${JSON.stringify(args)}))(${visible})`,
      awaitPromise: true,
      returnByValue: true,
    }, what);
    if (answer.exceptionDetails) {
      const details = answer.exceptionDetails;
      throw new Error(`in the page: ${details.exception?.description || details.text}`);
    }
    return answer.result.value;
  }

  // Waits until `predicate(...args)` is truthy in the page and returns its value. The page checks
  // it on every change of its document, and every tenth of a second for state outside it.
  waitFor(what, predicate, ...args) {
    return this.evaluateFor(what,
      (source, args) => {
        const predicate = eval(`(${source})`);
        return new Promise((resolve, reject) => {
          const observer = new MutationObserver(check);
          const poll = setInterval(check, 100);
          function finish(settle, value) {
            observer.disconnect();
            clearInterval(poll);
            settle(value);
          }
          function check() {
            try {
              const value = predicate(...args);
              if (value) finish(resolve, value);
            } catch (error) {
              finish(reject, error);
            }
          }
          observer.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
          check();
        });
      },
      [String(predicate), args]);
  }

  waitForVisible(selector) {
    return this.waitFor(`${selector} to show`, (selector) => visible(document.querySelector(selector)), selector);
  }

  isHidden(selector) {
    return this.evaluate((selector) => !visible(document.querySelector(selector)), selector);
  }

  title() {
    return this.evaluate(() => document.title);
  }

  textContent(selector) {
    return this.evaluate((selector) => document.querySelector(selector)?.textContent ?? null, selector);
  }

  // Presses and releases the left mouse button at the centre of the element, once it shows and
  // nothing covers that point. A page that still moves its layout should be waited on first.
  async click(selector) {
    const { x, y } = await this.waitFor(`${selector} to take a click`, (selector) => {
      const element = document.querySelector(selector);
      if (!visible(element)) return null;
      element.scrollIntoView({ block: "center", inline: "center" });
      const box = element.getBoundingClientRect();
      const point = { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      const hit = document.elementFromPoint(point.x, point.y);
      return hit && element.contains(hit) ? point : null;
    }, selector);
    await this.send("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    for (const type of ["mousePressed", "mouseReleased"]) {
      await this.send("Input.dispatchMouseEvent", { type, x, y, button: "left", clickCount: 1 });
    }
  }

  // Empties the field and types `text` into it, once it shows.
  async fill(selector, text) {
    await this.waitForVisible(selector);
    await this.evaluate((selector) => {
      const field = document.querySelector(selector);
      field.focus();
      field.value = "";
      field.dispatchEvent(new Event("input", { bubbles: true }));
    }, selector);
    if (text) await this.send("Input.insertText", { text });
  }
}

// Starts the browser (TARVEL_CHROMIUM, else /usr/bin/chromium) with a throw-away profile and the
// command-line switches in `args` besides its own.
async function launch(args = []) {
  const executable = process.env.TARVEL_CHROMIUM || "/usr/bin/chromium";
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "page-check-"));
  const child = spawn(
    executable,
    [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--remote-debugging-pipe",
      `--user-data-dir=${profile}`,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--mute-audio",
      ...args,
      "about:blank",
    ],
    { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] },
  );
  // The end of the browser's own log says why it stopped, when it does.
  let log = "";
  child.stderr.on("data", (chunk) => (log = (log + chunk.toString("utf8")).slice(-4000)));
  let exitStatus = null;
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve((exitStatus = signal || code))));
  child.on("error", () => {});
  const connection = new Connection(child.stdio[3], child.stdio[4], () =>
    exitStatus === null ? "" : ` (browser exit status ${exitStatus}); its log ends:\n${log}`);
  const spawned = await new Promise((resolve) => {
    child.on("spawn", () => resolve(null));
    child.on("error", resolve);
  });
  if (spawned) throw new Error(`cannot start ${executable}: ${spawned.message}`);

  // A new tab, in the browser context `browserContextId` (the default one when absent).
  const newPage = async (browserContextId) => {
    const { targetId } = await connection.send("Target.createTarget", { url: "about:blank", browserContextId });
    const { sessionId } = await connection.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(connection, sessionId);
    await page.send("Page.enable");
    await page.send("Page.setLifecycleEventsEnabled", { enabled: true });
    await page.send("Runtime.enable");
    await page.send("Network.enable");
    await page.send("Log.enable");
    await page.send("Page.addScriptToEvaluateOnNewDocument", {
      source: "window.__policyViolations = [];" +
        "document.addEventListener('securitypolicyviolation'," +
        " (e) => window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));",
    });
    return page;
  };

  return {
    newPage: () => newPage(undefined),

    // A context of its own (cookies, storage and permissions apart, as a second profile has them),
    // whose tabs newPage() opens; grant(origin, names) gives `origin` the permissions `names`
    // (the protocol's names, e.g. "localNetworkAccess") without asking.
    async newContext() {
      const { browserContextId } = await connection.send("Target.createBrowserContext", { disposeOnDetach: true });
      return {
        newPage: () => newPage(browserContextId),
        grant: (origin, names) => connection.send("Browser.grantPermissions", { origin, permissions: names, browserContextId }),
      };
    },

    // Asks the browser to quit, and ends it if it does not; then removes the profile.
    async close() {
      connection.send("Browser.close").catch(() => {});
      await within(exited, "browser exit").catch(() => child.kill("SIGKILL"));
      await exited;
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { launch };
