// A value kept once for the page (the preferences, the route, the models, the sign-in, the update
// status), with every component that shows it told of each change.
import { useEffect, useState } from "preact/hooks";

// `start` runs once, when the first component uses the value.
export function pageValue(initial, start = null) {
  let value = initial;
  let started = false;
  const subscribers = new Set();
  return {
    get: () => value,
    // Resolves once the value meets `ready` (at once when it already does).
    when(ready) {
      if (ready(value)) return Promise.resolve(value);
      return new Promise((resolve) => {
        const check = (next) => {
          if (!ready(next)) return;
          subscribers.delete(check);
          resolve(next);
        };
        subscribers.add(check);
      });
    },
    set(next) {
      value = next;
      for (const subscriber of [...subscribers]) subscriber(value);
    },
    // The hook: the value now, and again after each change.
    use() {
      const [shown, setShown] = useState(value);
      useEffect(() => {
        subscribers.add(setShown);
        setShown(value);
        if (start && !started) {
          started = true;
          start();
        }
        return () => subscribers.delete(setShown);
      }, []);
      return shown;
    },
  };
}
