// Shared by the test pages: posts one JSON line to the report collector of the page's own server.
// Lines go one after another, each once the last was stored, so that a line's arrival proves that
// every line the page reported before it has arrived: a test waits on a later line, not on time.
let lastReport = Promise.resolve();
window.report = function (line) {
  const body = JSON.stringify(line);
  lastReport = lastReport.catch(() => {}).then(() => fetch('/report', { method: 'POST', body }));
  return lastReport;
};
// Runs one call and reports its outcome as {step, ok, value | error}.
window.step = async function (name, run) {
  try {
    const value = await run();
    await window.report({ step: name, ok: true, value: value === undefined ? null : value });
  } catch (error) {
    await window.report({ step: name, ok: false, error: error instanceof Error ? 'thrown: ' + error.message : error });
  }
};
