// SPDX-License-Identifier: MIT
// Starts the page: the application frame with its rail, top bar and workspace.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/app.css';
import { AppFrame } from './AppFrame';

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppFrame />
    </StrictMode>,
  );
}
