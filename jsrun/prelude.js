// Runs first on every new engine. Its value is a function that takes the host's natives and installs `require`,
// `console` and `crypto`; the natives stay private to it.
(function (natives) {
  'use strict';

  const isIdentifier = (k) => /^[A-Za-z_$][\w$]*$/.test(k);
  const quote = (s) => "'" + s.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n') + "'";

  function inspect(value) {
    const seen = [];
    function show(v, depth) {
      switch (typeof v) {
        case 'string':
          return quote(v);
        case 'number':
          return Object.is(v, -0) ? '-0' : String(v);
        case 'bigint':
          return String(v) + 'n';
        case 'boolean':
        case 'undefined':
          return String(v);
        case 'symbol':
          return v.toString();
        case 'function':
          return v.name ? '[Function: ' + v.name + ']' : '[Function (anonymous)]';
      }
      if (v === null) return 'null';
      if (seen.includes(v)) return '[Circular]';
      if (v instanceof Date) return isNaN(v.getTime()) ? 'Invalid Date' : v.toISOString();
      if (v instanceof RegExp) return String(v);
      if (v instanceof Error) return v.stack ? String(v) + '\n' + String(v.stack).trimEnd() : String(v);
      if (depth > 2) return Array.isArray(v) ? '[Array]' : '[Object]';
      seen.push(v);
      try {
        if (Array.isArray(v)) {
          const items = v.map((e) => show(e, depth + 1));
          return items.length ? '[ ' + items.join(', ') + ' ]' : '[]';
        }
        if (v instanceof Map) {
          const items = [...v].map(([k, e]) => show(k, depth + 1) + ' => ' + show(e, depth + 1));
          return 'Map(' + v.size + ') {' + (items.length ? ' ' + items.join(', ') + ' ' : '') + '}';
        }
        if (v instanceof Set) {
          const items = [...v].map((e) => show(e, depth + 1));
          return 'Set(' + v.size + ') {' + (items.length ? ' ' + items.join(', ') + ' ' : '') + '}';
        }
        if (ArrayBuffer.isView(v) && typeof v.length === 'number') {
          const items = Array.prototype.map.call(v, (e) => show(e, depth + 1));
          return v.constructor.name + '(' + v.length + ') [' + (items.length ? ' ' + items.join(', ') + ' ' : '') + ']';
        }
        const items = Object.keys(v).map((k) => (isIdentifier(k) ? k : quote(k)) + ': ' + show(v[k], depth + 1));
        const proto = Object.getPrototypeOf(v);
        const name = proto && proto.constructor && proto.constructor !== Object ? proto.constructor.name + ' ' : '';
        return name + (items.length ? '{ ' + items.join(', ') + ' }' : '{}');
      } finally {
        seen.pop();
      }
    }
    return show(value, 0);
  }

  const numberText = (n) => (Object.is(n, -0) ? '-0' : String(n));

  // A first text argument is a template: %s the next argument as text, %d as a number, %i as a whole number,
  // %f as a decimal number, %j as JSON, %o and %O inspected, %c swallowed, %% one percent sign; a verb with no
  // argument left stays as written. The arguments left over follow, each after a blank: texts as they are, other
  // values inspected.
  function format(...args) {
    if (args.length === 0) return '';
    const first = args[0];
    let a = 0;
    let out = '';
    if (typeof first === 'string') {
      a = 1;
      if (args.length === 1) return first;
      let last = 0;
      for (let i = 0; i < first.length - 1; i++) {
        if (first.charCodeAt(i) !== 37) continue;
        const c = first[i + 1];
        if (c === '%') {
          out += first.slice(last, i);
          last = i + 1;
          i++;
          continue;
        }
        if (a >= args.length) continue;
        const x = args[a];
        let rep;
        switch (c) {
          case 's':
            if (typeof x === 'number') rep = numberText(x);
            else if (typeof x === 'bigint') rep = String(x) + 'n';
            else if (typeof x === 'object' && x !== null) rep = inspect(x);
            else rep = String(x);
            break;
          case 'd':
            if (typeof x === 'bigint') rep = String(x) + 'n';
            else if (typeof x === 'symbol' || (typeof x === 'object' && x !== null)) rep = 'NaN';
            else rep = numberText(Number(x));
            break;
          case 'i':
            if (typeof x === 'bigint') rep = String(x) + 'n';
            else if (typeof x === 'symbol') rep = 'NaN';
            else rep = numberText(parseInt(x));
            break;
          case 'f':
            rep = typeof x === 'symbol' ? 'NaN' : numberText(parseFloat(x));
            break;
          case 'j':
            try {
              rep = String(JSON.stringify(x));
            } catch (e) {
              rep = '[Circular]';
            }
            break;
          case 'o':
          case 'O':
            rep = inspect(x);
            break;
          case 'c':
            rep = '';
            break;
          default:
            continue;
        }
        out += first.slice(last, i) + rep;
        last = i + 2;
        i++;
        a++;
      }
      out += first.slice(last);
    }
    for (; a < args.length; a++) {
      const x = args[a];
      if (a > 0) out += ' ';
      out += typeof x === 'string' ? x : inspect(x);
    }
    return out;
  }

  const util = Object.freeze({ format, inspect });
  const write = (args) => natives.write(format(...args));
  const console = Object.freeze({
    log: (...args) => write(args),
    info: (...args) => write(args),
    debug: (...args) => write(args),
    warn: (...args) => write(args),
    error: (...args) => write(args),
  });
  const modules = { util, console };

  function require(name) {
    const id = String(name);
    const bare = id.startsWith('node:') ? id.slice(5) : id;
    if (Object.prototype.hasOwnProperty.call(modules, bare)) return modules[bare];
    // Scripts get the built-in modules only: no file of the host is ever read.
    throw new Error("Invalid module '" + id + "'");
  }

  const crypto = Object.freeze({ getRandomValues: (array) => natives.getRandomValues(array) });

  const define = (name, value) =>
    Object.defineProperty(globalThis, name, { value, writable: true, configurable: true, enumerable: false });
  define('require', require);
  define('console', console);
  define('crypto', crypto);
})
