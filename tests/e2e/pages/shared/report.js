// Shared by the test pages: posts one JSON line to the report collector of the page's own server.
window.report = function (line) {
  return fetch('/report', { method: 'POST', body: JSON.stringify(line) });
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
