// A check of the node's state that runs one at a time. Asked for while it runs, it runs once more
// when it ends, however often it was asked: the run under way may have read the node before what
// the new ask was for.
export function oneAtATime(run) {
  let running = false;
  let again = false;
  return async function asked() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await run();
      } while (again);
    } finally {
      running = false;
    }
  };
}
