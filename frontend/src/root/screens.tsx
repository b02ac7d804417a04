// SPDX-License-Identifier: MIT
// The Studio and the History as the root mounts them. Stand-ins until those
// screens land; this file then re-exports the real ones.
import type { SeparationController } from '../controllers/SeparationController';

export function Studio({ controller }: { controller: SeparationController }) {
  void controller;
  return (
    <section className="studio" aria-labelledby="studio-title">
      <h1 id="studio-title">Estudio</h1>
    </section>
  );
}

export function HistoryScreen({ controller, onOpened }: { controller: SeparationController; onOpened: () => void }) {
  void controller;
  void onOpened;
  return (
    <section className="history" aria-labelledby="history-title">
      <h1 id="history-title">Historial</h1>
    </section>
  );
}
