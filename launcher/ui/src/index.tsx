import './style.css';
import { render } from 'preact';
import { LauncherRoot } from './screens/root/LauncherRoot';

const root = document.getElementById('root');
if (root) render(<LauncherRoot />, root);
