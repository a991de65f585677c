/**
 * Hands out increasing generation numbers so that of several answers in flight only the one
 * to the newest request is used; answers arriving late for an older request are dropped.
 */
export class Generations {
  private current = 0

  next(): number {
    return ++this.current
  }

  isCurrent(generation: number): boolean {
    return generation === this.current
  }

  /** Makes every answer still in flight stale without starting a new request. */
  invalidate(): void {
    this.current++
  }
}
