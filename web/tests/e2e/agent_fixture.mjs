// Drives tests/web/page_agent_fixture.cpp: the real agent with the test relay, a loopback
// document server and private CUPS. One command line in, one JSON line out.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

export async function startAgentFixture(fixturePath, agentPath) {
  const child = spawn(fixturePath, [agentPath], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })
  const waiting = []
  const early = []
  lines.on('line', (line) => {
    const answer = JSON.parse(line)
    const next = waiting.shift()
    if (next) next.resolve(answer)
    else early.push(answer)
  })
  const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)))
  ended.then((code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`the fixture ended (code ${code})`))
  })
  const nextAnswer = () =>
    early.length ? Promise.resolve(early.shift()) : new Promise((resolve, reject) => waiting.push({ resolve, reject }))

  const started = await nextAnswer()
  if (started.error) throw new Error(`fixture: ${started.error}`)

  async function ask(command) {
    child.stdin.write(`${command}\n`)
    const answer = await nextAnswer()
    if (answer.error) throw new Error(`fixture: ${answer.error}`)
    return answer
  }

  return {
    pageUrl: started.page,
    origin: new URL(started.page).origin,
    /** Printer IDs the agent's feed is subscribed to at the relay. */
    topics: async () => (await ask('topics')).topics,
    /** A job for `printerId` whose document is `path` on the loopback server; how many feeds got it. */
    publish: async (printerId, path) => (await ask(`publish ${printerId} ${path}`)).delivered,
    /** Documents the virtual printer behind `queue` has received. */
    printed: async (queue) => (await ask(`printed ${queue}`)).jobs,
    /** What the virtual printer behind `queue` does with each job: a shell script, "" for "print it". */
    setJobHook: async (queue, script) => (await ask(`hook ${queue} ${script}`)).ok,
    /** Stops (cupsdisable) or restarts (cupsenable) a queue; the tool's exit status. */
    disableQueue: async (queue) => (await ask(`disable ${queue}`)).status,
    enableQueue: async (queue) => (await ask(`enable ${queue}`)).status,
    /** SIGTERM to the agent: its exit code and how long it took to end. */
    stopAgent: () => ask('stop'),
    async close() {
      child.stdin.end()
      await ended
    },
  }
}
